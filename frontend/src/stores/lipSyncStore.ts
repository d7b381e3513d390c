// The digital-human (lip-sync) projects: the list and the project open in the editor. Every edit is
// patched into the open project and saved at once; saves go out one at a time, and a save asked
// for while another is on its way sends the newest copy when that one returns, so an older copy
// can never land after a newer one.
import { create } from 'zustand';
import {
  CreateLipSyncProject,
  DeleteLipSyncProject,
  GetLipSyncProject,
  ListLipSyncProjects,
  SaveLipSyncProject,
  type LipSyncProject,
} from '../bridge/lipsyncMethods';

export type { LipSyncProject } from '../bridge/lipsyncMethods';

// ---- derived values of a project ----

export type VoiceMode = 'face' | 'content' | 'library' | 'direct';

export function projectServiceMode(p: Pick<LipSyncProject, 'serviceMode'>): 'local' | 'remote' {
  return p.serviceMode === 'remote' ? 'remote' : 'local';
}

export function voiceModeOf(p: Pick<LipSyncProject, 'skipScript' | 'scriptText' | 'voiceRefMode'>): VoiceMode {
  if (p.skipScript || !(p.scriptText ?? '').trim()) return 'direct';
  if (p.voiceRefMode === 'face' || p.voiceRefMode === 'content' || p.voiceRefMode === 'direct') return p.voiceRefMode;
  return 'library';
}

export function isUserSuppliedNarration(
  p: Pick<LipSyncProject, 'dubAudioPath' | 'dubAudioSource' | 'voiceRefMode'>,
): boolean {
  const source = p.dubAudioSource ?? '';
  if (p.dubAudioPath && (source === 'uploaded' || source === 'recorded')) return true;
  return source === '' && p.voiceRefMode === 'direct';
}

export function isNarrationReady(p: LipSyncProject): boolean {
  if (!p.dubAudioPath) return false;
  return isUserSuppliedNarration(p) || (!p.skipScript && (p.scriptText ?? '').trim() !== '');
}

export function scriptForSubtitles(p: LipSyncProject): string {
  if (p.skipScript || isUserSuppliedNarration(p)) return '';
  return p.scriptText ?? '';
}

export function draftProject(): LipSyncProject {
  return {
    serviceMode: 'local',
    id: '',
    name: '',
    status: 'draft',
    createdAt: '',
    updatedAt: '',
    faceVideoPath: '',
    faceProxyVideoPath: '',
    scriptText: '',
    skipScript: false,
    contentVideoPath: '',
    voiceRefMode: '',
    voiceRefPath: '',
    voiceRefName: '',
    voiceToneId: '',
    cloneLang: 'zh',
    cloneModel: '',
    dubAudioPath: '',
    resultVideoPath: '',
    asrProvider: '',
    subtitles: [],
    srtPath: '',
    fineTune: false,
    faceId: 0,
  };
}

// ---- the save queue ----

type Save = (project: LipSyncProject) => Promise<unknown>;

// One save in flight; the copies asked for meanwhile wait by project id, the newest of each kept.
// Exported for tests, which hand in a bridge that answers in any order.
export function createSaveQueue(send: Save, afterDrain: () => Promise<void> | void) {
  const waiting = new Map<string, LipSyncProject>();
  let running: Promise<void> | null = null;

  const drain = async () => {
    do {
      while (waiting.size > 0) {
        const [id, project] = waiting.entries().next().value as [string, LipSyncProject];
        waiting.delete(id);
        try {
          await send(project);
        } catch (e) {
          console.error('[lipSyncStore] save failed', id, e);
        }
      }
      try {
        await afterDrain();
      } catch (e) {
        console.error('[lipSyncStore] reload after save failed', e);
      }
    } while (waiting.size > 0);
  };

  const kick = (): Promise<void> => {
    if (!running) {
      running = drain().finally(() => {
        running = null;
        // A copy that arrived in the last moment of the run starts the next one.
        if (waiting.size > 0) void kick();
      });
    }
    return running;
  };

  return {
    // Resolves once this copy (or a newer one of the same project) has been answered.
    save(project: LipSyncProject): Promise<void> {
      waiting.set(project.id, project);
      return kick();
    },
    busy: () => running !== null,
  };
}

// ---- the store ----

interface LipSyncState {
  currentProject: LipSyncProject | null;
  projects: LipSyncProject[];
  loadProjects: () => Promise<void>;
  startDraft: () => void;
  createProject: (faceVideoPath: string) => Promise<LipSyncProject | null>;
  openProject: (id: string) => Promise<void>;
  closeProject: () => void;
  deleteProject: (id: string) => Promise<void>;
  patch: (fields: Partial<LipSyncProject>) => void;
  save: () => Promise<void>;
  patchAndSave: (fields: Partial<LipSyncProject>) => Promise<void>;
  // Kept for callers that set the open project directly (the agent's navigation).
  setCurrentProject: (project: LipSyncProject | null) => void;
}

export const useLipSyncStore = create<LipSyncState>((set, get) => {
  const queue = createSaveQueue(
    (p) => SaveLipSyncProject(p),
    () => get().loadProjects(),
  );
  // Only the answer of the newest open request is applied.
  let openRequest = 0;

  return {
    currentProject: null,
    projects: [],

    loadProjects: async () => {
      try {
        const list = await ListLipSyncProjects();
        set({ projects: Array.isArray(list) ? list : [] });
      } catch (e) {
        console.error('[lipSyncStore] loading projects failed', e);
      }
    },

    startDraft: () => {
      openRequest++;
      set({ currentProject: draftProject() });
    },

    createProject: async (faceVideoPath) => {
      try {
        const project = await CreateLipSyncProject(faceVideoPath);
        if (!project || !project.id) throw new Error('empty answer');
        openRequest++;
        set({ currentProject: project });
        void get().loadProjects();
        return project;
      } catch (e) {
        console.error('[lipSyncStore] creating project failed', e);
        return null;
      }
    },

    openProject: async (id) => {
      const mine = ++openRequest;
      try {
        const project = await GetLipSyncProject(id);
        if (mine === openRequest) set({ currentProject: project });
      } catch (e) {
        console.error('[lipSyncStore] opening project failed', id, e);
      }
    },

    closeProject: () => {
      openRequest++;
      set({ currentProject: null });
    },

    deleteProject: async (id) => {
      try {
        await DeleteLipSyncProject(id);
      } catch (e) {
        console.error('[lipSyncStore] deleting project failed', id, e);
        return;
      }
      await get().loadProjects();
      if (get().currentProject?.id === id) set({ currentProject: null });
    },

    patch: (fields) => {
      const current = get().currentProject;
      if (!current) return;
      set({ currentProject: { ...current, ...fields } });
    },

    save: () => {
      const current = get().currentProject;
      if (!current || !current.id) return Promise.resolve();
      return queue.save(current);
    },

    patchAndSave: (fields) => {
      get().patch(fields);
      return get().save();
    },

    setCurrentProject: (project) => {
      openRequest++;
      set({ currentProject: project });
    },
  };
});
