// Server-sent events over fetch: the run endpoints answer a POST with an
// event stream, which EventSource cannot send. `SseParser` is fed the text
// as it arrives (frames may be split across chunks or several may share
// one) and hands out complete frames.
import { createParser, type EventSourceParser } from 'eventsource-parser';

export interface SseFrame {
  event: string;
  data: string;
  id?: string;
}

/**
 * Frames of an event stream fed as it arrives: a frame may be split across
 * chunks or several may share one, and so may the two characters of a CRLF
 * line end. `eventsource-parser` reads the lines by the standard's rules.
 */
export class SseParser {
  private completed: SseFrame[] = [];
  private readonly parser: EventSourceParser = createParser({
    onEvent: (message) => this.completed.push({ event: message.event ?? 'message', data: message.data, id: message.id }),
  });

  /** Feeds a chunk; returns the frames it completed, in order. */
  push(chunk: string): SseFrame[] {
    this.parser.feed(chunk);
    const frames = this.completed;
    this.completed = [];
    return frames;
  }
}

/**
 * Reads an event-stream response to its end, calling `onFrame` for each
 * frame. Resolves when the service closes the stream; rejects on a network
 * failure; an abort through `signal` resolves quietly.
 */
export async function readSse(res: Response, onFrame: (frame: SseFrame) => void, signal?: AbortSignal): Promise<void> {
  if (!res.body) return;
  const reader = res.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const parser = new SseParser();
  const cancel = () => void reader.cancel().catch(() => {});
  signal?.addEventListener('abort', cancel);
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const frame of parser.push(decoder.decode(value, { stream: true }))) onFrame(frame);
    }
    for (const frame of parser.push(decoder.decode() + '\n\n')) onFrame(frame);
  } catch (e) {
    if (signal?.aborted) return;
    throw e;
  } finally {
    signal?.removeEventListener('abort', cancel);
  }
}
