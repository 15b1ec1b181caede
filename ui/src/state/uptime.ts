import type { ConnectionStatus } from './connection';

/**
 * Counts the time connected from a start time that survives further "connected" updates;
 * run `update` whenever the status changes.
 */
export class UptimeCounter {
  private startMs: number | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly onTick: (uptimeSecs: number) => void) {}

  update(status: ConnectionStatus, uptimeSecs: number): void {
    this.stop();
    if (status !== 'connected') {
      this.startMs = null;
      return;
    }
    const start = this.startMs ?? Date.now() - uptimeSecs * 1000;
    this.startMs = start;
    this.interval = setInterval(() => this.onTick(Math.floor((Date.now() - start) / 1000)), 1000);
  }

  stop(): void {
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
  }
}
