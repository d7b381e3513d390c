// The narration actions of the editor: setting the reference voice, using supplied audio directly,
// skipping the script, extracting a reference from a video and voicing the script. Each applies
// its answer only while the project still asks for it.
import { CloneDigitalHumanVoice, ExtractFaceVideoAudio } from '../../bridge';
import { byTestIds, keepingFocus } from '../../lib/focusReturn';
import { dropProgress, failureMessage, showProgress, showResult, toast } from '../../lib/toast';
import { showConfirm } from '../../stores/dialogStore';
import { isUserSuppliedNarration, useLipSyncStore, type VoiceMode } from '../../stores/lipSyncStore';
import { CLONE_TOAST_ID, IDLE_CLONE, useLipSyncEditor } from './editorState';
import { NOT_READY_TEXT, buildCloneRequest, fileName, isCloneRequestCurrent } from './logic';
import { voiceModeOf } from '../../stores/lipSyncStore';

const CLEARED = { resultVideoPath: '', subtitles: [], srtPath: '' };

export async function setReference(
  mode: string,
  path: string,
  name: string,
  toneId = '',
  voiceVideo?: string,
): Promise<void> {
  const store = useLipSyncStore.getState();
  const p = store.currentProject;
  if (!p) return;
  const changed = p.voiceRefPath !== path || p.voiceRefMode !== mode || p.voiceToneId !== toneId;
  const fields: Record<string, unknown> = {
    voiceRefMode: mode,
    voiceRefPath: path,
    voiceRefName: name,
    voiceToneId: toneId,
  };
  if (voiceVideo !== undefined) fields.voiceVideoPath = voiceVideo;
  if (changed) {
    Object.assign(fields, { dubAudioPath: '', dubAudioSource: '', ...CLEARED, status: 'draft' });
    useLipSyncEditor.getState().clearDisplays();
  }
  await store.patchAndSave(fields);
}

export const SOURCE_CHANGE_QUESTION = '更换配音来源将清除已生成的配音和对口型结果，是否继续？';

// Another source of the voice starts the narration over: the narration and the lip-synced result
// made from the current one are cleared. When there is any, the user is asked first, and a refusal
// leaves the project as it is.
export async function chooseVoiceSource(mode: VoiceMode): Promise<void> {
  const p = useLipSyncStore.getState().currentProject;
  if (!p || mode === voiceModeOf(p)) return;
  const made = !!p.dubAudioPath || !!p.resultVideoPath || p.status === 'completed';
  if (made && !(await showConfirm(SOURCE_CHANGE_QUESTION, { refuseByDefault: true }))) return;
  // The question may have stood open while another project was opened.
  const now = useLipSyncStore.getState().currentProject;
  if (!now || now.id !== p.id || voiceModeOf(now) !== voiceModeOf(p)) return;
  if (mode === 'face') await extractReference(now.faceVideoPath, 'face');
  else await setReference(mode, '', '');
}

export async function useNarrationDirectly(path: string, source: 'uploaded' | 'recorded'): Promise<void> {
  const store = useLipSyncStore.getState();
  const p = store.currentProject;
  if (!p) return;
  useLipSyncEditor.getState().clearDisplays();
  await store.patchAndSave({
    dubAudioPath: path,
    dubAudioSource: source,
    voiceRefMode: 'direct',
    voiceRefPath: path,
    voiceRefName: source === 'recorded' ? '录制声音' : fileName(path),
    voiceToneId: '',
    skipScript: p.skipScript || !(p.scriptText ?? '').trim(),
    status: 'audio_ready',
    ...CLEARED,
  });
}

export async function skipScript(): Promise<void> {
  const store = useLipSyncStore.getState();
  const p = store.currentProject;
  if (!p) return;
  useLipSyncEditor.getState().clearDisplays();
  const supplied = isUserSuppliedNarration(p);
  await store.patchAndSave({
    skipScript: true,
    voiceRefMode: 'direct',
    voiceToneId: '',
    ...CLEARED,
    ...(supplied
      ? { dubAudioSource: p.dubAudioSource || 'uploaded', voiceRefPath: p.dubAudioPath }
      : { dubAudioPath: '', dubAudioSource: '', voiceRefName: '', voiceRefPath: '' }),
    status: supplied ? 'audio_ready' : 'draft',
  });
  useLipSyncEditor.getState().set({ aiPanelOpen: false, step: 3 });
}

// One extraction at a time; an answer for a changed project is dropped silently.
const REFERENCE_TOAST_ID = 'lipsync-reference';
let extraction = 0;

// Each action gives the focus back to the control that started it when it ends (the controls are
// disabled while it runs, and the browser drops the focus meanwhile).
export function extractReference(video: string, mode: 'face' | 'content'): Promise<void> {
  return keepingFocus(
    () => extractReferenceNow(video, mode),
    byTestIds('lipsync-current-reference', 'lipsync-source-face', 'lipsync-clone'),
  );
}

async function extractReferenceNow(video: string, mode: 'face' | 'content'): Promise<void> {
  const store = useLipSyncStore.getState();
  const p = store.currentProject;
  if (!p) return;
  if (mode === 'face' && !video) {
    toast.error('请先在第一步选择原视频');
    return;
  }
  if (useLipSyncEditor.getState().extracting) return;
  const mine = ++extraction;
  useLipSyncEditor.getState().set({ extracting: true });
  showProgress(REFERENCE_TOAST_ID, '正在从视频提取参考音色...');
  try {
    const path = await ExtractFaceVideoAudio(video, p.id);
    const now = useLipSyncStore.getState().currentProject;
    if (
      mine !== extraction ||
      !now ||
      now.id !== p.id ||
      now.voiceRefPath !== p.voiceRefPath ||
      now.voiceRefMode !== p.voiceRefMode
    ) {
      if (mine === extraction) dropProgress(REFERENCE_TOAST_ID);
      return;
    }
    await setReference(
      mode,
      path,
      mode === 'face' ? '原视频人声' : fileName(video),
      '',
      mode === 'content' ? video : undefined,
    );
    showResult(REFERENCE_TOAST_ID, 'success', '参考音色提取成功，文案保持不变');
  } catch (e) {
    if (mine === extraction) showResult(REFERENCE_TOAST_ID, 'error', failureMessage('音频提取失败: ', e));
  } finally {
    if (mine === extraction) useLipSyncEditor.getState().set({ extracting: false });
  }
}

// Abandons any extraction in flight (another project opened).
export function dropExtraction(): void {
  extraction++;
  dropProgress(REFERENCE_TOAST_ID);
}

export function generateNarration(): Promise<void> {
  return keepingFocus(generateNarrationNow, byTestIds('lipsync-clone', 'lipsync-narration-player'));
}

async function generateNarrationNow(): Promise<void> {
  const editor = useLipSyncEditor.getState();
  const store = useLipSyncStore.getState();
  const p = store.currentProject;
  if (!p || editor.pendingClone) return;
  const request = buildCloneRequest(p, editor.editedScript);
  if (request.serviceMode === 'local' && editor.aiReady !== true) {
    toast.error(NOT_READY_TEXT);
    return;
  }
  if (voiceModeOf(p) === 'direct') {
    toast.error('当前直接使用音频，请使用上传或录制的音频');
    return;
  }
  if (!request.text) {
    toast.error('请输入配音文案');
    return;
  }
  if (!request.referenceAudioPath) {
    toast.error('请选择参考音色');
    return;
  }
  if (!request.model) {
    toast.error('请选择克隆模型');
    return;
  }
  editor.set({
    pendingClone: request,
    clone: { isRunning: true, progress: 0, status: 'loading_model', message: '正在加载克隆模型...' },
  });
  toast.loading('正在克隆音色生成配音...', { id: CLONE_TOAST_ID });
  let resultToast = false;
  const current = () => {
    const e = useLipSyncEditor.getState();
    return isCloneRequestCurrent(request, e.pendingClone, useLipSyncStore.getState().currentProject, e.editedScript);
  };
  // The answer (or the request) no longer fits the project: the notice, unless another clone took over.
  const discarded = () => {
    if (useLipSyncEditor.getState().pendingClone !== request) return;
    toast.error('配音期间文案或音色配置已变化，请按最新配置重新生成', { id: CLONE_TOAST_ID });
    resultToast = true;
  };
  try {
    editor.clearDisplays();
    store.patch({
      scriptText: request.text,
      skipScript: false,
      dubAudioPath: '',
      dubAudioSource: '',
      ...CLEARED,
      status: 'draft',
    });
    useLipSyncEditor.getState().set({ editedScript: null });
    await store.save();
    // Changed while the cleared project was being stored: nothing was sent, say so all the same.
    if (!current()) return discarded();
    const answer = await CloneDigitalHumanVoice(
      request.text,
      request.referenceAudioPath,
      request.model,
      request.language,
      request.serviceMode,
      request.projectId,
    );
    if (!current()) return discarded();
    if (!answer) throw new Error('服务未返回有效的配音音频');
    useLipSyncEditor.getState().clearDisplays();
    await useLipSyncStore
      .getState()
      .patchAndSave({ dubAudioPath: answer, dubAudioSource: 'cloned', status: 'audio_ready', ...CLEARED });
    useLipSyncEditor
      .getState()
      .set({ clone: { isRunning: false, progress: 100, status: 'completed', message: '配音音频生成成功' } });
    toast.success('配音音频生成成功', { id: CLONE_TOAST_ID });
    resultToast = true;
  } catch (e) {
    if (useLipSyncEditor.getState().pendingClone === request) {
      useLipSyncEditor
        .getState()
        .set({ clone: { isRunning: false, progress: 0, status: 'failed', message: '配音生成失败' } });
      toast.error(failureMessage('配音生成失败: ', e), { id: CLONE_TOAST_ID });
      resultToast = true;
    }
  } finally {
    const e = useLipSyncEditor.getState();
    if (e.pendingClone === request) {
      e.set({ pendingClone: null });
      if (e.clone.isRunning) e.set({ clone: IDLE_CLONE });
    }
    if (!resultToast) toast.dismiss(CLONE_TOAST_ID);
  }
}
