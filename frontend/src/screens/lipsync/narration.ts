// The narration actions of the editor: setting the reference voice, using supplied audio directly,
// skipping the script, extracting a reference from a video and voicing the script. Each applies
// its answer only while the project still asks for it.
import {
  CloneDigitalHumanVoice,
  ExtractFaceVideoAudio,
  ImportLipSyncAudio,
  SaveLipSyncRecordedAudio,
  SelectFile,
} from '../../bridge';
import type { RecordingPayload } from '../../components/voiceRecorder';
import { byTestIds, keepingFocus } from '../../lib/focusReturn';
import { dropProgress, failureMessage, showProgress, showResult, toast } from '../../lib/toast';
import { showConfirm } from '../../stores/dialogStore';
import {
  isUserSuppliedNarration,
  useLipSyncStore,
  voiceModeOf,
  type LipSyncProject,
  type VoiceMode,
} from '../../stores/lipSyncStore';
import { CLONE_TOAST_ID, IDLE_CLONE, useLipSyncEditor } from './editorState';
import { NOT_READY_TEXT, buildCloneRequest, fileName, isCloneRequestCurrent, type CloneRequest } from './logic';

const CLEARED = { resultVideoPath: '', subtitles: [], srtPath: '' };

export const SOURCE_CHANGE_QUESTION = '更换配音来源将清除已生成的配音和对口型结果，是否继续？';
export const REFERENCE_CHANGE_QUESTION = '更换参考音色将清除已生成的配音和对口型结果，是否继续？';
export const NARRATION_AGAIN_QUESTION = '重新生成配音将清除已生成的配音和对口型结果，是否继续？';

// Whether starting the narration over would throw away something made from it: the narration, the
// lip-synced result or its subtitle lines.
export function holdsMadeWork(p: LipSyncProject): boolean {
  return !!p.dubAudioPath || !!p.resultVideoPath || p.status === 'completed' || (p.subtitles?.length ?? 0) > 0;
}

// Every action that starts the narration over asks here first when something made would be
// cleared. It answers the project to go on with: null when the user refused, or when another
// project was opened while the question stood; nothing has been touched then.
export async function confirmStartingOver(question: string): Promise<LipSyncProject | null> {
  const p = useLipSyncStore.getState().currentProject;
  if (!p) return null;
  if (!holdsMadeWork(p)) return p;
  if (!(await showConfirm(question, { refuseByDefault: true }))) return null;
  const now = useLipSyncStore.getState().currentProject;
  return now && now.id === p.id ? now : null;
}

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

// Another source of the voice starts the narration over: the narration and the lip-synced result
// made from the current one are cleared. When there is any, the user is asked first, and a refusal
// leaves the project as it is.
export async function chooseVoiceSource(mode: VoiceMode): Promise<void> {
  const p = useLipSyncStore.getState().currentProject;
  if (!p || mode === voiceModeOf(p)) return;
  const now = await confirmStartingOver(SOURCE_CHANGE_QUESTION);
  if (!now || voiceModeOf(now) !== voiceModeOf(p)) return;
  if (mode === 'face') await extractReference(now.faceVideoPath, 'face', true);
  else await setReference(mode, '', '');
}

// A voice picked in the library: another voice than the current reference starts the narration
// over, so it is asked about as another source is.
export async function chooseLibraryVoice(voice: { id: string; name: string; path: string }): Promise<void> {
  const p = useLipSyncStore.getState().currentProject;
  if (!p) return;
  const same = p.voiceRefMode === 'library' && p.voiceRefPath === voice.path && p.voiceToneId === voice.id;
  if (!same && !(await confirmStartingOver(REFERENCE_CHANGE_QUESTION))) return;
  await setReference('library', voice.path, voice.name, voice.id);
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

// Whether the project an action started on is still the one open. An answer that arrives after
// another project was opened belongs to the project that asked: its file stays in that project's
// folder, and neither project changes.
function stillOpen(id: string): boolean {
  return useLipSyncStore.getState().currentProject?.id === id;
}

// The chosen file replaces the narration or its reference: asked about once it is chosen, and
// copied into the project only on a yes. Answers the copy with the project it was copied into.
async function importAudio(title: string, question: string): Promise<{ copy: string; id: string } | null> {
  const started = useLipSyncStore.getState().currentProject;
  if (!started) return null;
  const path = await SelectFile(title, '*.wav;*.mp3;*.m4a');
  if (!path || !stillOpen(started.id)) return null;
  const p = await confirmStartingOver(question);
  if (!p || p.id !== started.id) return null;
  const copy = await ImportLipSyncAudio(p.id, path);
  return copy ? { copy, id: p.id } : null;
}

export async function uploadReference(): Promise<void> {
  try {
    const imported = await importAudio('上传参考音频', REFERENCE_CHANGE_QUESTION);
    if (!imported || !stillOpen(imported.id)) return;
    await setReference('upload', imported.copy, fileName(imported.copy));
    toast.success('参考音色已载入，将用于朗读文案');
  } catch (e) {
    toast.error(failureMessage('选择文件失败: ', e));
  }
}

export async function chooseNarrationFile(): Promise<void> {
  try {
    const imported = await importAudio('选择配音音频（直接用于数字人生成）', SOURCE_CHANGE_QUESTION);
    if (!imported || !stillOpen(imported.id)) return;
    await useNarrationDirectly(imported.copy, 'uploaded');
    toast.success('配音音频已载入，可直接进入下一步生成');
  } catch (e) {
    toast.error(failureMessage('选择文件失败: ', e));
  }
}

// A recording becomes the narration (when audio is used directly) or the reference. Answers false
// when the user declined the question, so the recorder keeps it.
export async function saveRecording({ base64, extension }: RecordingPayload): Promise<boolean> {
  const open = useLipSyncStore.getState().currentProject;
  if (!open?.id) throw new Error('请先在第一步选择原视频并创建项目');
  const direct = voiceModeOf(open) === 'direct';
  const p = await confirmStartingOver(direct ? SOURCE_CHANGE_QUESTION : REFERENCE_CHANGE_QUESTION);
  if (!p || p.id !== open.id) return false;
  const path = await SaveLipSyncRecordedAudio(p.id, base64, extension).catch((e) => {
    throw new Error(typeof e === 'string' ? e : String(e));
  });
  // Stored in the folder of the project that asked; applied only while that project is open.
  const now = useLipSyncStore.getState().currentProject;
  if (!now || now.id !== p.id) return true;
  if (voiceModeOf(now) === 'direct') await useNarrationDirectly(path, 'recorded');
  else await setReference('upload', path, '录制声音');
  toast.success('录音已保存，可试听确认');
  return true;
}

// The script edited in step 3, stored: the narration made from the old one goes, so it is always
// asked about; over something made the question starts on 取消.
export async function saveEditedScript(): Promise<void> {
  const next = (useLipSyncEditor.getState().editedScript ?? '').trim();
  if (!next) {
    toast.error('文案不能为空');
    return;
  }
  const p = useLipSyncStore.getState().currentProject;
  if (!p) return;
  const question = '文案变更了需要重新配音，确定要保存修改吗？';
  if (!(await showConfirm(question, { refuseByDefault: holdsMadeWork(p) }))) return;
  if (useLipSyncStore.getState().currentProject?.id !== p.id) return;
  useLipSyncEditor.getState().clearDisplays();
  useLipSyncEditor.getState().set({ editedScript: null });
  await useLipSyncStore.getState().patchAndSave({
    scriptText: next,
    skipScript: false,
    dubAudioPath: '',
    dubAudioSource: '',
    ...CLEARED,
    status: 'draft',
  });
  toast.success('保存成功，请重新生成配音');
}

export async function skipScript(): Promise<void> {
  const store = useLipSyncStore.getState();
  const p = await confirmStartingOver(SOURCE_CHANGE_QUESTION);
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
// A new reference replaces the current one even from the same video, so it is asked about before
// anything is extracted (`asked` when the caller has asked already).
export function extractReference(video: string, mode: 'face' | 'content', asked = false): Promise<void> {
  return keepingFocus(
    () => extractReferenceNow(video, mode, asked),
    byTestIds('lipsync-current-reference', 'lipsync-source-face', 'lipsync-clone'),
  );
}

async function extractReferenceNow(video: string, mode: 'face' | 'content', asked: boolean): Promise<void> {
  if (!useLipSyncStore.getState().currentProject) return;
  if (mode === 'face' && !video) {
    toast.error('请先在第一步选择原视频');
    return;
  }
  if (useLipSyncEditor.getState().extracting) return;
  const p = asked ? useLipSyncStore.getState().currentProject : await confirmStartingOver(REFERENCE_CHANGE_QUESTION);
  if (!p || useLipSyncEditor.getState().extracting) return;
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

// The clone the open project asks for now, or null (with the reason shown) when it cannot run.
function cloneRequestNow(): CloneRequest | null {
  const editor = useLipSyncEditor.getState();
  const p = useLipSyncStore.getState().currentProject;
  if (!p || editor.pendingClone) return null;
  const request = buildCloneRequest(p, editor.editedScript);
  if (request.serviceMode === 'local' && editor.aiReady !== true) {
    toast.error(NOT_READY_TEXT);
    return null;
  }
  if (voiceModeOf(p) === 'direct') {
    toast.error('当前直接使用音频，请使用上传或录制的音频');
    return null;
  }
  if (!request.text) {
    toast.error('请输入配音文案');
    return null;
  }
  if (!request.referenceAudioPath) {
    toast.error('请选择参考音色');
    return null;
  }
  if (!request.model) {
    toast.error('请选择克隆模型');
    return null;
  }
  return request;
}

async function generateNarrationNow(): Promise<void> {
  const first = cloneRequestNow();
  if (!first) return;
  // The run clears the narration and the result before it starts: asked about first, and looked
  // at again afterwards, as the project may have changed while the question stood.
  if (!holdsMadeWork(useLipSyncStore.getState().currentProject!)) return runClone(first);
  if (!(await confirmStartingOver(NARRATION_AGAIN_QUESTION))) return;
  const request = cloneRequestNow();
  if (request) await runClone(request);
}

async function runClone(request: CloneRequest): Promise<void> {
  const editor = useLipSyncEditor.getState();
  const store = useLipSyncStore.getState();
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
