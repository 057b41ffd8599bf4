// Scheduling work after the browser has shown a frame.

/**
 * Calls `work` once the frame being prepared has been painted: in the
 * animation frame's callback the browser has not yet laid out what the last
 * render changed, so the call waits one more task. Successive batches of DOM
 * scheduled this way get a frame each, where plain zero-delay timers may run
 * several batches before one frame and lay them all out at once. A hidden
 * page paints no frames: there it is a plain timer. Returns a canceller.
 */
export function afterPaint(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') {
    timer = setTimeout(work, 0);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
