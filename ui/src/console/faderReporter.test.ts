import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FaderReporter } from './faderReporter';

describe('drag reporting', () => {
  let value: number;
  let reports: number[];
  let reporter: FaderReporter;

  beforeEach(() => {
    vi.useFakeTimers();
    value = 0;
    reports = [];
    reporter = new FaderReporter(
      (v) => reports.push(v),
      () => value,
      () => Date.now(),
    );
  });
  afterEach(() => vi.useRealTimers());

  function move(v: number) {
    value = v;
    reporter.throttled();
  }

  it('reports the first change at once, then at most once per 25 ms with the newest value', () => {
    reporter.lastReported = 0;
    move(1);
    expect(reports).toEqual([1]);
    vi.advanceTimersByTime(5);
    move(2);
    vi.advanceTimersByTime(5);
    move(3);
    expect(reports).toEqual([1]);
    vi.advanceTimersByTime(14);
    expect(reports).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(reports).toEqual([1, 3]);
    vi.advanceTimersByTime(100);
    expect(reports).toEqual([1, 3]);
  });

  it('sends nothing for a value the owner already has', () => {
    reporter.lastReported = 0;
    move(0);
    vi.advanceTimersByTime(100);
    expect(reports).toEqual([]);
  });

  it('a timer that finds the value back at the last report sends nothing', () => {
    reporter.lastReported = 0;
    move(1);
    move(2);
    move(1);
    vi.advanceTimersByTime(25);
    expect(reports).toEqual([1]);
  });

  it('release hands over the final value at once and drops the trailing report', () => {
    reporter.lastReported = 0;
    move(1);
    move(2);
    reporter.settle();
    expect(reports).toEqual([1, 2]);
    vi.advanceTimersByTime(100);
    expect(reports).toEqual([1, 2]);
  });

  it('release at the last reported value reports nothing and cancels the timer', () => {
    reporter.lastReported = 0;
    move(1);
    move(2);
    move(1);
    reporter.settle();
    vi.advanceTimersByTime(100);
    expect(reports).toEqual([1]);
  });

  it('a single step cancels a pending drag report', () => {
    reporter.lastReported = 0;
    move(1);
    move(2);
    value = 5;
    reporter.reportNow(5);
    vi.advanceTimersByTime(100);
    expect(reports).toEqual([1, 5]);
  });
});
