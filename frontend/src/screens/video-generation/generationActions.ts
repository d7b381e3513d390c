// What the screen's pieces do before and after calling the back end: save the pending edits first,
// open the AI provider settings when the LLM is not ready, refresh the project afterwards, the main
// button of the selected project, and the offer to start the local AI server when a voice save found
// it down.
import {
  CancelVideoGeneration,
  CheckAIServiceReady,
  ContinueVideoGeneration,
  DeleteVideoGenerationProject,
  GetVideoGenerationProject,
  StartVideoGeneration,
  type GenerationProject,
  type GenerationScene,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { startTranslationService } from '../../components/AIServerNotice';
import { confirmDeletion, showConfirm } from '../../stores/dialogStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import { selectedProject, useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { useViewStore } from '../../stores/viewStore';
import { toast } from '../../lib/toast';
import { flushGenerationDrafts } from './generationDrafts';
import { looksLikeServerDown, mainButton, reviewPoint, sceneLackingVoice } from './generationLogic';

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

// Deletes a project with what was generated for it once the user agreed; the selection moves to
// the first remaining project when it was the deleted one.
export async function deleteGenerationProject(p: GenerationProject): Promise<void> {
  if (!(await confirmDeletion(`删除“${p.title}”及其生成素材？`))) return;
  try {
    await DeleteVideoGenerationProject(p.id);
    const keep = store().selectedId === p.id ? '' : store().selectedId;
    if (!keep) store().select('');
    await store().reloadList(keep);
  } catch (e) {
    toast.error(errorText(e));
  }
}

// The main button: stop a running project, confirm its review point, or start it.
export async function pressMainButton(pressed: GenerationProject): Promise<void> {
  const s = store();
  const project = latestProject(pressed.id) ?? pressed;
  const button = mainButton(project, { serverReady: s.serverReady, llmReady: s.llmReady, busy: s.busy !== '' });
  if (button.action === 'stop') {
    try {
      await CancelVideoGeneration(project.id);
    } catch (e) {
      toast.error(errorText(e));
    }
    return;
  }
  if (button.action === 'continue') {
    // One continuation per review point: the press is ignored while one is being sent, and after it
    // was sent until the project is seen to have left that point.
    if (s.busy || project.id in s.continuing) return;
    s.setBusy('continue');
    try {
      if (!(await flushFirst(project.id))) return;
      const fresh = await GetVideoGenerationProject(project.id);
      store().applyProject(fresh);
      // Moved on meanwhile (started, or continued from elsewhere): the press meant the point shown.
      if (fresh.status !== 'awaiting_review' || fresh.stage !== project.stage) return;
      if (fresh.stage === 'dubbing' && sceneLackingVoice(fresh) > 0) {
        store().showStep('dubbing');
        toast.error('请先选择参考音色和配音模型，保存后再生成配音。');
        return;
      }
      store().setContinuing(project.id, reviewPoint(fresh));
      try {
        await ContinueVideoGeneration(project.id);
      } catch (e) {
        store().setContinuing(project.id, null);
        throw e;
      }
      await store().refreshProject(project.id);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      store().setBusy('');
    }
    return;
  }
  if (button.disabled) return;
  if (!s.llmReady) {
    llmGate(project);
    return;
  }
  if (s.busy) return;
  s.setBusy('start');
  try {
    if (!(await flushFirst(project.id))) return;
    await StartVideoGeneration(project.id, { thinkingMode: false });
    await store().refreshProject(project.id);
  } catch (e) {
    toast.error(errorText(e));
  } finally {
    store().setBusy('');
  }
}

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
