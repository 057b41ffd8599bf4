// Feeds stream events into a transcript signal at most once per frame: at a
// thousand tokens a second the page renders sixty updates, each holding
// every token that arrived since the last.
import { signal, type Signal } from '@preact/signals';
import type { StreamEvent } from '../api/events';
import { addNote, applyEvents, emptyTranscript, type Transcript } from './model';

/** Longest wait for a flush when animation frames are paused (a hidden page). */
const kHiddenFlushMs = 250;

export class LiveTranscript {
  readonly state: Signal<Transcript> = signal(emptyTranscript);
  private queue: StreamEvent[] = [];
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  push = (e: StreamEvent): void => {
    this.queue.push(e);
    if (this.frame || this.timer !== undefined) return;
    if (typeof requestAnimationFrame === 'function') this.frame = requestAnimationFrame(this.flush);
    this.timer = setTimeout(this.flush, kHiddenFlushMs);
  };

  /** Applies everything queued now (also called when a stream ends). */
  flush = (): void => {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = undefined;
    if (this.queue.length === 0) return;
    const batch = this.queue;
    this.queue = [];
    this.state.value = applyEvents(this.state.value, batch);
  };

  note(text: string): void {
    this.flush();
    this.state.value = addNote(this.state.value, text);
  }

  reset(): void {
    this.flush();
    this.state.value = emptyTranscript;
  }
}
