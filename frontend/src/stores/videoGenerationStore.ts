// State of the AI video generation screen: the project list, the selection, the shown step, the
// catalogues the project form and the editors need, the media addresses of the selected project and
// which long action runs. Nothing of it is kept on disk (the autosaved edits live in their own registry).
import { create } from 'zustand';
import {
  GetCloneLanguages,
  GetDigitalHumanScriptModels,
  GetModels,
  GetVideoGenerationMediaURL,
  GetVideoGenerationPreviewURL,
  GetVideoGenerationProject,
  GetVideoGenerationSceneMediaURL,
  ListBuiltInVideoGenerationStyleSkills,
  ListVideoGenerationProjects,
  ListVideoGenerationRenderers,
  type DigitalHumanScriptModel,
  type GenerationProgress,
  type GenerationProject,
  type GenerationRendererCapability,
  type GenerationStyleSkill,
} from '../bridge';
import type { Model } from '../bridge/mirrors';
import { errorText } from '../bridge/runtime';
import { testTranslationLLMConfig } from '../lib/llmConfigTest';
import { splitFailureDetail } from '../lib/failureDetail';
import { toast } from '../lib/toast';
import {
  currentStep,
  reviewPoint,
  sortProjects,
  withProject,
  type StepId,
} from '../screens/video-generation/generationLogic';
import { useViewStore } from './viewStore';

export interface CloneLanguage {
  code: string;
  zh_name: string;
  en_name?: string;
}

export type DialogState = { mode: 'closed' } | { mode: 'new' } | { mode: 'edit'; projectId: string };

interface VideoGenerationState {
  projects: GenerationProject[];
  loading: boolean;
  loaded: boolean;
  search: string;
  selectedId: string;
  shownStep: StepId;
  dialog: DialogState;

  serverReady: boolean;
  llmReady: boolean;
  llmError: string;
  scriptModels: DigitalHumanScriptModel[];
  scriptModelsLoading: boolean;
  scriptModelsError: string;
  languages: CloneLanguage[];
  dubbingModels: Model[];
  dubbingModelsLoading: boolean;
  dubbingModelsLanguage: string;
  renderers: GenerationRendererCapability[];
  skills: GenerationStyleSkill[];

  finalUrl: string;
  previewUrl: string;
  clipUrls: Record<string, string>;
  busy: string;
  // Projects whose continuation was sent, with the review point it confirmed, until the page sees
  // the project leave that point: the run starts on a task of its own, so the project can still
  // read as awaiting review after the call has returned.
  continuing: Record<string, string>;

  openScreen: () => Promise<void>;
  reloadList: (requestedId?: string) => Promise<void>;
  refreshProject: (id: string) => Promise<GenerationProject | null>;
  applyProject: (p: GenerationProject) => void;
  select: (id: string) => void;
  setSearch: (text: string) => void;
  showStep: (step: StepId) => void;
  setDialog: (dialog: DialogState) => void;
  setServerReady: (ready: boolean) => void;
  loadLLMAndLanguages: () => Promise<void>;
  testLLM: () => Promise<void>;
  loadDubbingModels: (language: string) => Promise<void>;
  loadFinalUrl: (id: string) => Promise<void>;
  loadClipUrls: (p: GenerationProject) => Promise<void>;
  loadPreviewUrl: (id: string) => Promise<void>;
  clearMedia: () => void;
  setBusy: (busy: string) => void;
  setContinuing: (id: string, point: string | null) => void;
  onProgress: (payload: GenerationProgress) => void;
}

// Numbers of the refresh requests per project: only the answer to the latest one is applied.
const requestNumbers = new Map<string, number>();
const nextRequest = (id: string) => {
  const n = (requestNumbers.get(id) ?? 0) + 1;
  requestNumbers.set(id, n);
  return n;
};
let listRequest = 0;
let dubbingModelsRequest = 0;
let mediaRequest = 0;

// The continuations still starting once these projects are known: a project seen at another point
// than the one its continuation confirmed (running, stopped, or at the next review) has left it.
function settled(continuing: Record<string, string>, seen: GenerationProject[]): Record<string, string> {
  let next = continuing;
  for (const p of seen) {
    if (p.id in next && reviewPoint(p) !== next[p.id]) {
      next = { ...next };
      delete next[p.id];
    }
  }
  return next;
}

export const selectedProject = (s: Pick<VideoGenerationState, 'projects' | 'selectedId'>) =>
  s.projects.find((p) => p.id === s.selectedId) ?? null;

export const useVideoGenerationStore = create<VideoGenerationState>((set, get) => ({
  projects: [],
  loading: false,
  loaded: false,
  search: '',
  selectedId: '',
  shownStep: 'runtime',
  dialog: { mode: 'closed' },

  serverReady: false,
  llmReady: false,
  llmError: '',
  scriptModels: [],
  scriptModelsLoading: false,
  scriptModelsError: '',
  languages: [],
  dubbingModels: [],
  dubbingModelsLoading: false,
  dubbingModelsLanguage: '',
  renderers: [],
  skills: [],

  finalUrl: '',
  previewUrl: '',
  clipUrls: {},
  busy: '',
  continuing: {},

  openScreen: async () => {
    const requested = useViewStore.getState().generationProjectId;
    const renderers = ListVideoGenerationRenderers()
      .then((r) => set({ renderers: r ?? [] }))
      .catch(() => set({ renderers: [] }));
    const skills = ListBuiltInVideoGenerationStyleSkills()
      .then((r) => set({ skills: r ?? [] }))
      .catch(() => set({ skills: [] }));
    await Promise.all([get().reloadList(requested), renderers, skills]);
  },

  reloadList: async (requestedId) => {
    const n = ++listRequest;
    set({ loading: true });
    try {
      const list = sortProjects((await ListVideoGenerationProjects()) ?? []);
      if (n !== listRequest) return;
      const want = requestedId || get().selectedId;
      const chosen = list.find((p) => p.id === want) ?? list[0];
      const selectedId = chosen?.id ?? '';
      const changed = selectedId !== get().selectedId;
      set((s) => ({
        projects: list,
        selectedId,
        continuing: settled(s.continuing, list),
        ...(changed ? { shownStep: chosen ? currentStep(chosen) : 'runtime' } : {}),
      }));
      useViewStore.getState().setGenerationProjectId(selectedId);
    } catch (e) {
      if (n === listRequest) toast.error(errorText(e));
    } finally {
      if (n === listRequest) set({ loading: false, loaded: true });
    }
  },

  refreshProject: async (id) => {
    const n = nextRequest(id);
    try {
      const p = await GetVideoGenerationProject(id);
      if (requestNumbers.get(id) !== n) return null;
      get().applyProject(p);
      return p;
    } catch (e) {
      if (requestNumbers.get(id) === n) toast.error(errorText(e));
      return null;
    }
  },

  applyProject: (p) => set((s) => ({ projects: withProject(s.projects, p), continuing: settled(s.continuing, [p]) })),

  select: (id) => {
    const p = get().projects.find((x) => x.id === id);
    set({ selectedId: id, shownStep: p ? currentStep(p) : 'runtime' });
    useViewStore.getState().setGenerationProjectId(id);
  },

  setSearch: (search) => set({ search }),
  showStep: (shownStep) => set({ shownStep }),
  setDialog: (dialog) => set({ dialog }),
  setServerReady: (serverReady) => set({ serverReady }),

  loadLLMAndLanguages: async () => {
    set({ scriptModelsLoading: true, scriptModelsError: '' });
    const llm = get().testLLM();
    const languages = GetCloneLanguages()
      .then((list) => {
        const rows = (Array.isArray(list) ? list : []).map((l) => ({
          code: String(l.code ?? ''),
          zh_name: String(l.zh_name ?? l.name ?? l.code ?? ''),
          en_name: String(l.en_name ?? ''),
        }));
        set({ languages: rows.filter((l) => l.code) });
      })
      .catch((e) => toast.error('读取语言列表失败: ' + errorText(e)));
    const models = GetDigitalHumanScriptModels()
      .then((list) => set({ scriptModels: list ?? [], scriptModelsError: '' }))
      .catch((e) => set({ scriptModels: [], scriptModelsError: errorText(e) }))
      .finally(() => set({ scriptModelsLoading: false }));
    await Promise.all([llm, languages, models]);
  },

  testLLM: async () => {
    try {
      const ok = await testTranslationLLMConfig();
      set({ llmReady: ok, llmError: '' });
    } catch (e) {
      set({ llmReady: false, llmError: errorText(e) });
    }
  },

  loadDubbingModels: async (language) => {
    const n = ++dubbingModelsRequest;
    set({ dubbingModelsLoading: true, dubbingModelsLanguage: language });
    try {
      const list = await GetModels(language);
      if (n === dubbingModelsRequest) set({ dubbingModels: list ?? [] });
    } catch (e) {
      if (n === dubbingModelsRequest) {
        set({ dubbingModels: [] });
        toast.error('读取配音模型失败: ' + errorText(e));
      }
    } finally {
      if (n === dubbingModelsRequest) set({ dubbingModelsLoading: false });
    }
  },

  loadFinalUrl: async (id) => {
    try {
      const url = await GetVideoGenerationMediaURL(id);
      if (get().selectedId === id) set({ finalUrl: url });
    } catch (e) {
      if (get().selectedId === id) {
        set({ finalUrl: '' });
        toast.error(errorText(e));
      }
    }
  },

  loadClipUrls: async (p) => {
    const n = ++mediaRequest;
    const ready = (p.scenes ?? []).filter((s) => s.renderStatus === 'ready');
    try {
      const urls = await Promise.all(ready.map((s) => GetVideoGenerationSceneMediaURL(p.id, s.id)));
      if (n !== mediaRequest || get().selectedId !== p.id) return;
      const clipUrls: Record<string, string> = {};
      ready.forEach((s, i) => (clipUrls[s.id] = urls[i]));
      set({ clipUrls });
    } catch (e) {
      if (n === mediaRequest && get().selectedId === p.id) set({ clipUrls: {} });
      console.debug('[VideoGeneration] scene clips not available', errorText(e));
    }
  },

  loadPreviewUrl: async (id) => {
    try {
      const url = await GetVideoGenerationPreviewURL(id);
      if (get().selectedId === id) set({ previewUrl: url });
    } catch (e) {
      if (get().selectedId === id) {
        set({ previewUrl: '' });
        toast.error(errorText(e));
      }
    }
  },

  clearMedia: () => set({ finalUrl: '', previewUrl: '', clipUrls: {} }),
  setBusy: (busy) => set({ busy }),
  setContinuing: (id, point) =>
    set((s) => {
      const continuing = { ...s.continuing };
      if (point === null) delete continuing[id];
      else continuing[id] = point;
      return { continuing };
    }),

  onProgress: (payload) => {
    if (!payload || !payload.projectId) return;
    if (payload.project) {
      // An answer to an earlier refresh is older than this project.
      nextRequest(payload.project.id);
      get().applyProject(payload.project);
    } else {
      void get().refreshProject(payload.projectId);
    }
    const projectStage = payload.project?.stage ?? payload.stage;
    if (payload.status === 'completed') toast.success('视频生成完成');
    else if (payload.status === 'awaiting_review') {
      if (projectStage !== 'dubbing') toast.success(payload.message || '当前阶段已完成，请确认后继续');
    } else if (payload.status === 'failed') toast.error(splitFailureDetail(payload.message).sentence || '视频生成失败');
  },
}));

// Test seam: forget the request numbers between tests.
export function resetVideoGenerationRequestsForTest(): void {
  requestNumbers.clear();
  listRequest = 0;
  dubbingModelsRequest = 0;
  mediaRequest = 0;
}
