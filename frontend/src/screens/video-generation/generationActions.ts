// What the screen's pieces do before and after calling the back end: save the pending edits first,
// open the AI provider settings when the LLM is not ready, refresh the project afterwards, and the
// offer to start the local AI server when a voice save found it down.
import { CheckAIServiceReady, type GenerationProject, type GenerationScene } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { startTranslationService } from '../../components/AIServerNotice';
import { showConfirm } from '../../stores/dialogStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import { selectedProject, useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { useViewStore } from '../../stores/viewStore';
import { toast } from '../../lib/toast';
import { flushGenerationDrafts } from './generationDrafts';
import { looksLikeServerDown } from './generationLogic';

const store = () => useVideoGenerationStore.getState();

export function latestProject(id: string): GenerationProject | null {
  return store().projects.find((p) => p.id === id) ?? null;
}

// Saves the project's pending edits; a failure is shown and ends the action (false).
export async function flushFirst(projectId: string): Promise<boolean> {
  try {
    await flushGenerationDrafts(projectId, latestProject(projectId));
    return true;
  } catch (e) {
    toast.error(errorText(e));
    return false;
  }
}

// True when the LLM is ready; otherwise the AI provider settings open on the project's provider.
export function llmGate(project: GenerationProject): boolean {
  if (store().llmReady) return true;
  useProviderDialogStore.getState().open(project.llmProvider ?? '');
  return false;
}

// Flush, call, refresh: the shape of every action that makes the back end read the project. A failed
// flush or call rejects with its error (the caller shows it where it belongs).
export async function runWithFlush(project: GenerationProject, call: () => Promise<unknown>): Promise<void> {
  await flushGenerationDrafts(project.id, latestProject(project.id));
  try {
    await call();
  } finally {
    void store().refreshProject(project.id);
  }
}

// Assistant panels: the same, the failure goes into their transcript.
export const assistantCall = runWithFlush;

// Narration is edited in the script: find the scene's line, ask, then show and focus it.
export async function goToScriptLine(project: GenerationProject, scene: GenerationScene): Promise<void> {
  if (project.status === 'running') return;
  const line = (project.scriptLines ?? []).find((l) => l.orderIndex === scene.orderIndex);
  if (!line) {
    toast.error('未找到对应文稿，请先检查项目文稿');
    return;
  }
  const yes = await showConfirm(
    '旁白统一在文稿中修改。保存修改后，该段配音、画面和字幕需要重新生成。是否前往对应文稿？',
  );
  if (!yes || store().selectedId !== project.id) return;
  store().showStep('script');
  // The script cards appear with the next render.
  setTimeout(() => {
    const card = document.getElementById(`script-line-${line.id}`);
    card?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    card?.querySelector('textarea')?.focus({ preventScroll: true });
  }, 50);
}

// A voice save refused because the local AI server is down: offer to start it.
let offering = false;
export async function offerServerStart(e: unknown): Promise<void> {
  if (offering || !looksLikeServerDown(errorText(e))) return;
  offering = true;
  try {
    let ready = false;
    try {
      ready = (await CheckAIServiceReady()) === true;
    } catch {
      ready = false;
    }
    if (ready) return;
    const yes = await showConfirm('视频智能翻译服务未启动，是否立即启动？');
    if (!yes) {
      useViewStore.getState().setView('hub');
      return;
    }
    await startTranslationService();
  } finally {
    offering = false;
  }
}

export const currentSelection = () => selectedProject(store());
