// The live log stream. A tab holds at most one: opening another closes the
// first, and leaving the page closes it (the stream's request is aborted, so
// the registry sees its client go).

// Splits streamed text into lines, keeping a partial last line for later.
export class LineSplitter {
  constructor() {
    this.rest = '';
  }

  push(chunk) {
    const text = this.rest + chunk;
    const lines = text.split('\n');
    this.rest = lines.pop();
    return lines.map((line) => line.replace(/\r$/, ''));
  }

  end() {
    const last = this.rest;
    this.rest = '';
    return last === '' ? [] : [last];
  }
}

let current = null;

// Closes the tab's live stream, if one is open.
export function closeLiveStream() {
  if (current) {
    current.abort();
    current = null;
  }
}

export function liveStreamOpen() {
  return current !== null;
}

// Opens the tab's one live stream of path through api; onLines gets each
// batch of whole lines, onEnd the end (with an error unless closed by us).
export async function openLiveStream(api, path, query, { onLines, onEnd }) {
  closeLiveStream();
  const controller = new AbortController();
  current = controller;
  const finish = (error) => {
    if (current === controller) current = null;
    if (onEnd) onEnd(controller.signal.aborted ? null : error);
  };
  try {
    const response = await api.stream(path, query, controller.signal);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const splitter = new LineSplitter();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const lines = splitter.push(decoder.decode(value, { stream: true }));
      if (lines.length) onLines(lines);
    }
    const last = splitter.end();
    if (last.length) onLines(last);
    finish(null);
  } catch (error) {
    finish(error);
  }
}

// Lines that arrive while the viewer is paused: kept, up to limit, for when
// it resumes; older ones beyond the limit are dropped and counted, so that
// the gap can be shown. The gap's mark takes a line's place: what a release
// gives, the mark included, fits in limit.
export class HeldLines {
  constructor(limit) {
    this.limit = limit;
    this.lines = [];
    this.dropped = 0;
  }

  hold(lines) {
    this.lines.push(...lines);
    const over = this.lines.length - this.limit;
    if (over > 0) {
      this.lines.splice(0, over);
      this.dropped += over;
    }
  }

  // What was held, and how many lines before it were dropped; empties the hold.
  release() {
    const held = { lines: this.lines, dropped: this.dropped };
    if (held.dropped > 0 && held.lines.length >= this.limit) {
      held.lines = held.lines.slice(held.lines.length - this.limit + 1);
      held.dropped += 1;
    }
    this.lines = [];
    this.dropped = 0;
    return held;
  }
}
