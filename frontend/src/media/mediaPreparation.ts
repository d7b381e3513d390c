// The media preparation state of imported projects, kept in the interface's project store: one
// entry per project, fed by project:mediaPreparationProgress, shown by the editor as a blocking
// panel while it is "processing".
import type { StateCreator } from 'zustand';
import { subscribe } from '../bridge/runtime';
import type { Project, ProjectStatus } from '../types/models';

export type MediaPreparationStatus = 'processing' | 'completed' | 'failed';

export interface MediaPreparationEntry {
  progress: number; // 0..100
  status: MediaPreparationStatus | string;
  message: string;
  error?: string;
}

export const DEFAULT_PREPARATION_MESSAGE = '正在加载视频...';

// What an import records before the first event arrives.
export const STARTING_PREPARATION: MediaPreparationEntry = {
  progress: 0,
  status: 'processing',
  message: DEFAULT_PREPARATION_MESSAGE,
};

// The slice of the interface project store. Entries are never removed.
export interface MediaPreparationSlice {
  mediaPreparation: Record<string, MediaPreparationEntry>;
  setMediaPreparation: (projectId: string, entry: MediaPreparationEntry) => void;
}

export const createMediaPreparationSlice = <T extends MediaPreparationSlice>(
  ...[set]: Parameters<StateCreator<T, [], [], MediaPreparationSlice>>
): MediaPreparationSlice => ({
  mediaPreparation: {},
  setMediaPreparation: (projectId, entry) =>
    set((state) => ({ mediaPreparation: { ...state.mediaPreparation, [projectId]: entry } }) as Partial<T>),
});

interface ProgressPayload {
  projectId?: unknown;
  status?: unknown;
  progress?: unknown;
  message?: unknown;
  error?: unknown;
}

// One progress event as an entry; null for an event without a project id.
export function preparationEntryFromEvent(payload: unknown): { projectId: string; entry: MediaPreparationEntry } | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as ProgressPayload;
  if (typeof p.projectId !== 'string' || p.projectId === '') return null;
  const raw = typeof p.progress === 'number' && Number.isFinite(p.progress) ? p.progress : 0;
  const entry: MediaPreparationEntry = {
    progress: Math.min(100, Math.max(0, raw)),
    status: typeof p.status === 'string' ? p.status : '',
    message: typeof p.message === 'string' && p.message !== '' ? p.message : DEFAULT_PREPARATION_MESSAGE,
  };
  if (typeof p.error === 'string' && p.error !== '') entry.error = p.error;
  return { projectId: p.projectId, entry };
}

// The process-wide handler of project:mediaPreparationProgress; returns its removal.
export function subscribeMediaPreparation(
  setMediaPreparation: MediaPreparationSlice['setMediaPreparation'],
): () => void {
  return subscribe('project:mediaPreparationProgress', (payload) => {
    const found = preparationEntryFromEvent(payload);
    if (found) setMediaPreparation(found.projectId, found.entry);
  });
}

// The editor covers its preview only while the entry is "processing".
export function isPreparationBlocking(entry: MediaPreparationEntry | undefined): boolean {
  return entry?.status === 'processing';
}

// ---- project:status after an import -------------------------------------------------------------

// Statuses a finished preparation must not override in the open editor.
const BUSY_OR_DONE: readonly string[] = ['analyzing', 'analyzed', 'dubbing', 'dubbed'];
// Statuses of a project whose media are still being prepared.
const PREPARING: readonly string[] = ['', 'uploaded', 'processing'];

export interface ProjectStatusDeps {
  getCurrentProject: () => Project | null;
  setCurrentProject: (project: Project) => void;
  getProject: (projectId: string) => Promise<Project>;
  setProjectStatus: (projectId: string, status: ProjectStatus | string) => void;
  // Told the fresh record that a finished preparation brought into the open editor.
  onPrepared?: (project: Project) => void;
}

// media_ready for the open project brings in the fresh record (proxy, audio, duration) unless the
// project moved on meanwhile; so does "analyzed" while the open copy is still preparing (a project
// that came with its lines ends its preparation analysed). Anything else only updates the status.
export async function handleProjectStatusEvent(payload: unknown, deps: ProjectStatusDeps): Promise<void> {
  if (!payload || typeof payload !== 'object') return;
  const { projectId, status } = payload as { projectId?: unknown; status?: unknown };
  if (typeof projectId !== 'string' || typeof status !== 'string') return;
  const current = deps.getCurrentProject();
  const prepared =
    status === 'media_ready' || (status === 'analyzed' && !!current && PREPARING.includes(current.status ?? ''));
  if (!prepared || !current || current.id !== projectId) {
    deps.setProjectStatus(projectId, status);
    return;
  }
  if (BUSY_OR_DONE.includes(current.status)) return;
  try {
    const fresh = await deps.getProject(projectId);
    const now = deps.getCurrentProject();
    if (now && now.id === projectId) {
      deps.setCurrentProject(fresh);
      deps.onPrepared?.(fresh);
    } else deps.setProjectStatus(projectId, status);
  } catch (e) {
    console.warn('[media] reading the prepared project failed:', e);
    deps.setProjectStatus(projectId, status);
  }
}
