export function App() {
  return (
    <main class="screen">
      <h1>Nalto-Workflow</h1>
    </main>
  );
}
