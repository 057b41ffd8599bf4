export function App() {
  return (
    <main class="screen">
      <h1>Nalto Workflow Builder</h1>
    </main>
  );
}
