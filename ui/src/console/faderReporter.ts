// How a fader tells its owner about new values: at once for single steps
// (wheel, keys, double-click), and at most once every 25 ms while the cap is
// dragged, with the newest value always getting through in the end.

export const DRAG_REPORT_INTERVAL_MS = 25;

export class FaderReporter {
  /** The value most recently handed to the owner. */
  lastReported = -Infinity;
  private lastTime = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly report: (value: number) => void,
    /** The value the fader currently holds. */
    private readonly current: () => number,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** Report the value now, dropping a trailing report still waiting. */
  reportNow(value: number): void {
    this.cancel();
    this.lastReported = value;
    this.lastTime = this.now();
    this.report(value);
  }

  /** Report the current value, no sooner than 25 ms after the last report. */
  throttled(): void {
    const value = this.current();
    if (value === this.lastReported) return;
    const wait = DRAG_REPORT_INTERVAL_MS - (this.now() - this.lastTime);
    if (wait <= 0) {
      this.reportNow(value);
      return;
    }
    if (this.timer === null) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.throttled();
      }, wait);
    }
  }

  /** End of a drag: hand over the final value unless the owner has it. */
  settle(): void {
    const value = this.current();
    if (value === this.lastReported) this.cancel();
    else this.reportNow(value);
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  cancel(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
