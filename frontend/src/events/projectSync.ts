// The project sync handlers as plain functions (mounted by useProjectSyncEvents): they keep the
// interface's project store in step with the application's project events.
import { GetProject } from '../bridge';
import { handleProjectStatusEvent, preparationEntryFromEvent } from '../media/mediaPreparation';
import { NO_AUDIO_IMPORT_NOTICE } from '../lib/mediaFailure';
import { dropProgress, showProgress, showResult, toast } from '../lib/toast';
import { useAccountStore } from '../stores/accountStore';
import { useEditorStore } from '../stores/editorStore';
import { useProjectStore } from '../stores/projectStore';
import { useProviderDialogStore } from '../stores/providerDialogStore';
import type { Project } from '../types/models';
import { projectInSeries } from './projectSeriesMembership';

type Payload = Record<string, unknown>;
const asPayload = (p: unknown): Payload => (p && typeof p === 'object' ? (p as Payload) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

// ---- project:updated ----

const readCounters = new Map<string, number>();

// Replaces the open project, keeping the editor's selection when the side panel shows it and the
// selected line still exists.
function replaceOpenProject(project: Project): void {
  const editor = useEditorStore.getState();
  const keep =
    editor.sidePanelVisible &&
    !!editor.selectedSubtitleId &&
    (project.subtitles ?? []).some((s) => s.id === editor.selectedSubtitleId);
  useProjectStore.getState().setCurrentProject(project);
  if (!keep && editor.selectedSubtitleId) editor.selectSubtitle('');
}

function isChildOf(main: Project | null, projectId: string): boolean {
  return !!main?.langChildren?.some((c) => c.projectId === projectId);
}

export async function onProjectUpdated(payload: unknown): Promise<void> {
  const projectId = typeof payload === 'string' ? payload : text(asPayload(payload).projectId);
  if (!projectId) return;
  const ticket = (readCounters.get(projectId) ?? 0) + 1;
  readCounters.set(projectId, ticket);

  let read: Project;
  try {
    read = await GetProject(projectId);
  } catch (e) {
    console.error('Failed to fetch updated project:', e);
    return;
  }
  // Only the answer to the latest event for this project counts.
  if (readCounters.get(projectId) !== ticket) return;

  const store = useProjectStore.getState();
  const open = store.currentProject;
  const main = store.mainProject;
  if (!open) return;
  // A read older than the copy shown (an answer overtaken by the page's own save) changes nothing:
  // the copy's revision only moves forward.
  if (open.id === read.id && (read.revision ?? 0) < (open.revision ?? 0)) return;
  const isOpen = open.id === read.id;
  const isMain = main?.id === read.id;
  const isChild = isChildOf(main, read.id) || (!!main && read.parentId === main.id);
  if (!isOpen && !isMain && !isChild) return;

  if ((read.langChildren?.length ?? 0) > 0 && (isOpen || isMain)) {
    store.setMainProject(read);
    if (!isChildOf(read, open.id)) {
      if (read.seriesId) replaceOpenProject(read);
      else store.openProject(read);
    }
    return;
  }
  if (read.isLangChild || read.parentId) {
    if (isOpen) replaceOpenProject(read);
    if (main && read.parentId === main.id) {
      try {
        const fresh = await GetProject(main.id);
        if (useProjectStore.getState().mainProject?.id === fresh.id) useProjectStore.getState().setMainProject(fresh);
      } catch (e) {
        console.error('Failed to fetch updated project:', e);
      }
    }
    return;
  }
  if (isOpen) replaceOpenProject(read);
}

// ---- project:status ----

export async function onProjectStatus(payload: unknown): Promise<void> {
  const p = asPayload(payload);
  const projectId = text(p.projectId);
  const status = text(p.status);
  if (!projectId || !status) return;
  const open = useProjectStore.getState().currentProject;
  const wasAnalyzing = open?.id === projectId && open.status === 'analyzing';

  await handleProjectStatusEvent(payload, {
    getCurrentProject: () => useProjectStore.getState().currentProject,
    setCurrentProject: (project) => useProjectStore.getState().setCurrentProject(project),
    getProject: GetProject,
    setProjectStatus: (id, st) => useProjectStore.getState().updateProjectStatus(id, st),
    // Said as soon as the import finds it, not when an analysis is started into it.
    onPrepared: (fresh) => {
      if (fresh.noAudioStream) toast.warning(NO_AUDIO_IMPORT_NOTICE, { id: `no-audio-${fresh.id}`, duration: 10000 });
    },
  });

  if (status === 'failed' && wasAnalyzing) {
    const error = text(p.error);
    if (!open?.seriesId && error) {
      toast.error(`分析失败：${error}`, { id: `analysis-failed-${projectId}`, duration: 15000 });
    }
    try {
      const fresh = await GetProject(projectId);
      const now = useProjectStore.getState().currentProject;
      if (now?.id === projectId && fresh.status === 'failed' && now.status === 'failed') {
        useProjectStore.getState().setCurrentProject({ ...now, analysisSteps: fresh.analysisSteps });
      }
    } catch (e) {
      console.error('[useProjectSyncEvents] Failed to reload analysis failure:', e);
    }
  }

  if ((status === 'dubbed' || status === 'analyzed') && useAccountStore.getState().isAuthenticated) {
    void useAccountStore.getState().refreshUserData();
  }
}

// ---- project:translateStatus and project:cloningStatus ----

function childLanguage(projectId: string): string | undefined {
  return useProjectStore.getState().mainProject?.langChildren?.find((c) => c.projectId === projectId)?.lang;
}

const MISSING_TRANSLATION_CONFIG = ['不存在翻译配置', 'translation config', '翻译配置未找到'];

// The translations this page started, each with one toast: "开始翻译…" while it runs, its result
// in the same place when it ends. A run of several languages says "翻译完成" once, when the last
// one is done; a language that fails says so in a toast of its own and the run's toast then goes.
interface TranslationRun {
  id: string;
  size: number;
  waiting: Set<string>;
  failed: boolean;
  accepted: boolean;
  // Set once every project has answered: the toast that ends the run, or null for none.
  outcome?: { kind: 'success' | 'error'; text: string } | null;
}
const translationRuns = new Map<string, TranslationRun>();
let translationRunCount = 0;

function closeRun(run: TranslationRun): void {
  if (!run.accepted) return;
  if (run.outcome) showResult(run.id, run.outcome.kind, run.outcome.text);
  else dropProgress(run.id);
}

// Registered before the start is asked for, since a quick translation can answer before the start
// call does. `started` shows the progress once the call was accepted (or the result when it came
// first); `refused` forgets the run (the caller shows why).
export function beginTranslationToast(projectIds: string[], progress: string): { started: () => void; refused: () => void } {
  const run: TranslationRun = {
    id: `translate-${++translationRunCount}`,
    size: projectIds.length,
    waiting: new Set(projectIds),
    failed: false,
    accepted: false,
  };
  for (const id of projectIds) translationRuns.set(id, run);
  return {
    started: () => {
      run.accepted = true;
      if (run.outcome === undefined) showProgress(run.id, progress);
      else closeRun(run);
    },
    refused: () => {
      for (const [id, r] of translationRuns) if (r === run) translationRuns.delete(id);
    },
  };
}

// One project's translation ended, with the failure's words or null.
function translationEnded(projectId: string, failure: string | null): void {
  const run = translationRuns.get(projectId);
  if (!run) {
    if (failure) toast.error(failure);
    else toast.success('翻译完成');
    return;
  }
  translationRuns.delete(projectId);
  run.waiting.delete(projectId);
  if (failure) {
    run.failed = true;
    if (run.size > 1) toast.error(failure);
  }
  if (run.waiting.size > 0) return;
  if (run.size === 1 && failure) run.outcome = { kind: 'error', text: failure };
  else run.outcome = run.failed ? null : { kind: 'success', text: '翻译完成' };
  closeRun(run);
}

export async function onTranslateStatus(payload: unknown): Promise<void> {
  const p = asPayload(payload);
  const projectId = text(p.projectId);
  if (!projectId) return;
  // A translation this page started is followed to its end wherever its project belongs.
  if (!translationRuns.has(projectId) && (await projectInSeries(projectId))) return;
  const status = text(p.status);
  const store = useProjectStore.getState();
  if (status === 'processing') {
    store.setTranslating(projectId, {
      progress: typeof p.progress === 'number' ? p.progress : 0,
      message: text(p.message) || '正在翻译...',
      lang: childLanguage(projectId),
    });
    return;
  }
  store.setTranslating(projectId, null);
  if (status === 'failed') {
    const error = text(p.error);
    if (MISSING_TRANSLATION_CONFIG.some((m) => error.includes(m))) {
      translationEnded(projectId, '翻译服务商未配置，请先在设置中配置翻译 API Key');
      useProviderDialogStore.getState().open();
    } else {
      translationEnded(projectId, `翻译失败：${error || '未知错误'}`);
    }
  } else if (status === 'completed') {
    translationEnded(projectId, null);
  }
}

export async function onCloningStatus(payload: unknown): Promise<void> {
  const p = asPayload(payload);
  const projectId = text(p.projectId);
  if (!projectId || (await projectInSeries(projectId))) return;
  const status = text(p.status);
  const lang = text(p.lang);
  const store = useProjectStore.getState();
  if (status === 'processing') {
    store.setCloning(projectId, {
      progress: typeof p.progress === 'number' ? p.progress : 0,
      message: text(p.message) || '正在克隆配音...',
      lang: lang || childLanguage(projectId),
    });
    return;
  }
  if (status === 'failed' || status === 'completed' || status === 'needs_review') store.setCloning(projectId, null);
  if (status === 'failed' && !lang) toast.error(`克隆失败：${text(p.error) || '未知错误'}`, { duration: 15000 });
  if (status === 'completed' && !lang && !p.batch) toast.success('配音克隆完成');
}

// ---- project:mediaPreparationProgress ----

export function onMediaPreparationProgress(payload: unknown): void {
  const found = preparationEntryFromEvent(payload);
  if (found) useProjectStore.getState().setMediaPreparation(found.projectId, found.entry);
}

export function resetProjectSyncForTests(): void {
  readCounters.clear();
  translationRuns.clear();
}

