// The engine's timeline clock: a position anchored at a moment, advancing at a rate while running.
export class PlaybackClock {
  private anchorPosition = 0;
  private anchorTime = 0;
  private rate = 1;
  private running = false;

  constructor(private readonly now: () => number = () => performance.now()) {}

  get isRunning(): boolean {
    return this.running;
  }

  position(): number {
    if (!this.running) return this.anchorPosition;
    return this.anchorPosition + ((this.now() - this.anchorTime) / 1000) * this.rate;
  }

  start(position: number): void {
    this.anchorPosition = position;
    this.anchorTime = this.now();
    this.running = true;
  }

  stop(position = this.position()): void {
    this.anchorPosition = position;
    this.anchorTime = this.now();
    this.running = false;
  }

  set(position: number): void {
    this.anchorPosition = position;
    this.anchorTime = this.now();
  }

  setRate(rate: number): void {
    const pos = this.position();
    this.rate = Math.max(0.01, rate);
    this.set(pos);
  }
}
