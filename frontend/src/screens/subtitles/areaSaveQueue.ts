// Saves of the subtitle areas: one at a time, in the order of the changes, and only the answer to
// the latest change is applied (an older answer, success or failure, changes nothing).
import type { Project, SubtitleArea } from '../../types/models';

export interface AreaSaveDeps {
  save(projectId: string, areas: SubtitleArea[]): Promise<Project>;
  // The latest change was stored; the project's areas as stored.
  applied(projectId: string, areas: SubtitleArea[]): void;
  // The latest change failed.
  failed(projectId: string, error: unknown): void;
  savingChanged(saving: boolean): void;
}

export class AreaSaveQueue {
  private tail: Promise<void> = Promise.resolve();
  private latest = 0;

  constructor(private readonly deps: AreaSaveDeps) {}

  // Queues a save of the whole list; resolves when this save has run.
  commit(projectId: string, areas: SubtitleArea[]): Promise<void> {
    const ticket = ++this.latest;
    this.deps.savingChanged(true);
    const run = async () => {
      try {
        const project = await this.deps.save(projectId, areas);
        if (ticket === this.latest) this.deps.applied(projectId, project?.subtitleAreas ?? []);
      } catch (e) {
        if (ticket === this.latest) this.deps.failed(projectId, e);
      } finally {
        if (ticket === this.latest) this.deps.savingChanged(false);
      }
    };
    this.tail = this.tail.then(run, run);
    return this.tail;
  }
}
