import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  SaveLipSyncProject: vi.fn(async () => null),
  ListLipSyncProjects: vi.fn(async () => []),
  StartLipSync: vi.fn(),
  CloneDigitalHumanVoice: vi.fn(),
  CheckLipSyncReady: vi.fn(async () => false),
  LaunchDigitalHumanServer: vi.fn(async () => true),
  ExtractFaceVideoAudio: vi.fn(),
  SelectFile: vi.fn(),
  ImportLipSyncAudio: vi.fn(),
  SaveLipSyncRecordedAudio: vi.fn(),
  DeleteLipSyncProject: vi.fn(async () => null),
}));
vi.mock('../../bridge', () => bridge);
vi.mock('../../bridge/lipsyncMethods', () => bridge);

const toasts = vi.hoisted(() => ({
  success: vi.fn(),
  error: vi.fn(),
  info: vi.fn(),
  loading: vi.fn(() => 'id'),
  dismiss: vi.fn(),
}));
vi.mock('../../lib/toast', () => ({
  toast: toasts,
  failureMessage: (prefix: string, e: unknown) => prefix + String(e),
  showProgress: vi.fn(),
  showResult: vi.fn(),
  dropProgress: vi.fn(),
}));

import { useDialogStore } from '../../stores/dialogStore';
import { draftProject, useLipSyncStore, type LipSyncProject } from '../../stores/lipSyncStore';
import { useLipSyncEditor } from './editorState';
import {
  NARRATION_AGAIN_QUESTION,
  REFERENCE_CHANGE_QUESTION,
  SOURCE_CHANGE_QUESTION,
  chooseLibraryVoice,
  chooseNarrationFile,
  chooseVoiceSource,
  extractReference,
  generateNarration,
  saveEditedScript,
  saveRecording,
  skipScript,
  uploadReference,
} from './narration';
import { RERENDER_QUESTION, applyRenderEvent, startRender } from './StepRender';
import { askDelete } from './LipSyncProjectList';
import { eventually } from '../../test/eventually';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => {
    resolve = res;
  });
  return { promise, resolve };
}

const ready = (fields: Partial<LipSyncProject> = {}): LipSyncProject => ({
  ...draftProject(),
  id: 'p1',
  status: 'audio_ready',
  faceVideoPath: '/face.mp4',
  scriptText: '大家好',
  voiceRefMode: 'face',
  voiceRefPath: '/ref.wav',
  cloneModel: 'qk-v01',
  dubAudioPath: '/dub.wav',
  dubAudioSource: 'cloned',
  ...fields,
});

const savedStatuses = () =>
  bridge.SaveLipSyncProject.mock.calls.map((c) => (c as unknown as [LipSyncProject])[0].status);

beforeEach(() => {
  vi.clearAllMocks();
  bridge.SaveLipSyncProject.mockResolvedValue(null);
  bridge.ListLipSyncProjects.mockResolvedValue([]);
  useLipSyncEditor.getState().reset([]);
  useLipSyncEditor.getState().set({ dhReady: true, aiReady: true });
});

describe('starting a render', () => {
  it.each([
    ['answered false', () => bridge.StartLipSync.mockResolvedValue(false), '任务提交失败', '数字人对口型任务提交失败'],
    [
      'refused with an error',
      () => bridge.StartLipSync.mockRejectedValue('已有数字人任务正在运行'),
      '启动失败: 已有数字人任务正在运行',
      '启动失败: 已有数字人任务正在运行',
    ],
  ])('%s: the project keeps the status it had, the panel shows the failure', async (_, arrange, message, toastText) => {
    arrange();
    useLipSyncStore.setState({ currentProject: ready({ status: 'completed', resultVideoPath: '/old.mp4' }) });
    const started = startRender();
    await eventually(() => expect(useDialogStore.getState().message).toBe(RERENDER_QUESTION));
    useDialogStore.getState().close(true);
    await started;
    await eventually(() => expect(useLipSyncStore.getState().currentProject?.status).toBe('completed'));
    await eventually(() => expect(savedStatuses().at(-1)).toBe('completed'));
    expect(savedStatuses()).toContain('rendering');
    expect(useLipSyncEditor.getState().render).toMatchObject({ isRunning: false, status: 'failed', message });
    expect(toasts.error).toHaveBeenCalledWith(toastText);
    expect(bridge.StartLipSync).toHaveBeenCalledWith('/dub.wav', '/face.mp4', false, 0, 'local', 'p1');
  });

  it('an accepted start leaves the project rendering', async () => {
    bridge.StartLipSync.mockResolvedValue(true);
    useLipSyncStore.setState({ currentProject: ready() });
    await startRender();
    expect(useLipSyncStore.getState().currentProject?.status).toBe('rendering');
    expect(useLipSyncEditor.getState().render).toMatchObject({ isRunning: true, status: 'processing' });
  });

  it('over a finished result it asks first, starting on 取消; a refusal keeps everything', async () => {
    bridge.StartLipSync.mockResolvedValue(true);
    const finished = ready({ status: 'completed', resultVideoPath: '/old.mp4' });
    useLipSyncStore.setState({ currentProject: finished });
    const refused = startRender();
    await eventually(() => expect(useDialogStore.getState().message).toBe(RERENDER_QUESTION));
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await refused;
    expect(useLipSyncStore.getState().currentProject).toEqual(finished);
    expect(useLipSyncEditor.getState().render.isRunning).toBe(false);
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();
    expect(bridge.StartLipSync).not.toHaveBeenCalled();

    // A yes given after another project opened starts nothing either.
    const other = ready({ id: 'p2', status: 'completed', resultVideoPath: '/p2.mp4' });
    const switched = startRender();
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    useLipSyncStore.getState().setCurrentProject(other);
    useDialogStore.getState().close(true);
    await switched;
    expect(useLipSyncStore.getState().currentProject).toEqual(other);
    expect(bridge.StartLipSync).not.toHaveBeenCalled();
  });

  it('with the service down it offers the launch and renders nothing', async () => {
    useLipSyncEditor.getState().set({ dhReady: false });
    useLipSyncStore.setState({ currentProject: ready() });
    const started = startRender();
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    expect(useDialogStore.getState().message).toBe('数字人服务尚未就绪，是否立即尝试启动数字人服务？');
    useDialogStore.getState().close(false);
    await started;
    expect(bridge.LaunchDigitalHumanServer).not.toHaveBeenCalled();
    expect(bridge.StartLipSync).not.toHaveBeenCalled();
  });
});

describe('the end of a render', () => {
  it.each([
    ['a re-render over an earlier result stays finished with it', '/old.mp4', 'completed'],
    ['a first render is failed', '', 'failed'],
  ])('%s', async (_, earlier, status) => {
    useLipSyncStore.setState({ currentProject: ready({ status: 'rendering', resultVideoPath: earlier }) });
    applyRenderEvent({
      projectId: 'p1',
      isRunning: false,
      status: 'failed',
      message: '制作失败: 显存不足',
      error: '显存不足',
    });
    await eventually(() => expect(savedStatuses().at(-1)).toBe(status));
    expect(useLipSyncStore.getState().currentProject).toMatchObject({ status, resultVideoPath: earlier });
    expect(useLipSyncEditor.getState().render).toMatchObject({ status: 'failed', error: '显存不足' });
    expect(toasts.error).toHaveBeenCalledWith('制作失败: 显存不足', { duration: 5000 });
  });

  it('a new result replaces the earlier one; an event of another project is ignored', async () => {
    useLipSyncStore.setState({ currentProject: ready({ status: 'rendering', resultVideoPath: '/old.mp4' }) });
    applyRenderEvent({ projectId: 'p2', isRunning: false, status: 'failed', error: 'x' });
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();
    applyRenderEvent({ projectId: 'p1', isRunning: false, status: 'success', resultPath: '/new.mp4' });
    await eventually(() => expect(savedStatuses().at(-1)).toBe('completed'));
    expect(useLipSyncStore.getState().currentProject?.resultVideoPath).toBe('/new.mp4');
  });
});

describe('voicing the script', () => {
  it('a script changed while the clone runs discards its answer with the notice', async () => {
    const answer = deferred<string>();
    bridge.CloneDigitalHumanVoice.mockReturnValue(answer.promise);
    useLipSyncStore.setState({ currentProject: ready({ dubAudioPath: '', dubAudioSource: '', status: 'draft' }) });
    const run = generateNarration();
    await eventually(() => expect(bridge.CloneDigitalHumanVoice).toHaveBeenCalled());
    useLipSyncStore.getState().patch({ scriptText: '换了一段文案' });
    answer.resolve('/cloned.wav');
    await run;
    expect(toasts.error).toHaveBeenCalledWith('配音期间文案或音色配置已变化，请按最新配置重新生成', {
      id: 'lipsync-clone',
    });
    expect(useLipSyncStore.getState().currentProject?.dubAudioPath).toBe('');
    expect(useLipSyncEditor.getState().pendingClone).toBeNull();
  });

  it('a script changed while the cleared project is stored sends nothing and says why', async () => {
    const saved = deferred<null>();
    bridge.SaveLipSyncProject.mockReturnValueOnce(saved.promise);
    useLipSyncStore.setState({ currentProject: ready({ dubAudioPath: '', dubAudioSource: '', status: 'draft' }) });
    const run = generateNarration();
    await eventually(() => expect(bridge.SaveLipSyncProject).toHaveBeenCalled());
    useLipSyncStore.getState().patch({ scriptText: '换了一段文案' });
    saved.resolve(null);
    await run;
    expect(bridge.CloneDigitalHumanVoice).not.toHaveBeenCalled();
    expect(toasts.error).toHaveBeenCalledWith('配音期间文案或音色配置已变化，请按最新配置重新生成', {
      id: 'lipsync-clone',
    });
    expect(useLipSyncEditor.getState()).toMatchObject({ pendingClone: null, clone: { isRunning: false } });
  });

  it('a finished clone becomes the narration; a second start while pending does nothing', async () => {
    const answer = deferred<string>();
    bridge.CloneDigitalHumanVoice.mockReturnValue(answer.promise);
    useLipSyncStore.setState({ currentProject: ready({ dubAudioPath: '', dubAudioSource: '', status: 'draft' }) });
    const run = generateNarration();
    await eventually(() => expect(bridge.CloneDigitalHumanVoice).toHaveBeenCalledTimes(1));
    await generateNarration();
    answer.resolve('/cloned.wav');
    await run;
    expect(bridge.CloneDigitalHumanVoice).toHaveBeenCalledTimes(1);
    expect(bridge.CloneDigitalHumanVoice).toHaveBeenCalledWith('大家好', '/ref.wav', 'qk-v01', 'zh', 'local', 'p1');
    expect(useLipSyncStore.getState().currentProject).toMatchObject({
      dubAudioPath: '/cloned.wav',
      dubAudioSource: 'cloned',
      status: 'audio_ready',
    });
    expect(useLipSyncEditor.getState().clone).toMatchObject({ isRunning: false, progress: 100, status: 'completed' });
  });
});

describe('choosing another voice source', () => {
  const finished = () => ready({ status: 'completed', resultVideoPath: '/result.mp4', srtPath: '/result.srt' });

  it('over a finished result it asks first: a refusal keeps everything, a yes starts over', async () => {
    useLipSyncStore.setState({ currentProject: finished() });
    const refused = chooseVoiceSource('library');
    await eventually(() => expect(useDialogStore.getState().message).toBe(SOURCE_CHANGE_QUESTION));
    // The question clears a result: Enter alone must not say yes.
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await refused;
    expect(useLipSyncStore.getState().currentProject).toEqual(finished());
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();

    const accepted = chooseVoiceSource('library');
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    useDialogStore.getState().close(true);
    await accepted;
    expect(useLipSyncStore.getState().currentProject).toMatchObject({
      voiceRefMode: 'library',
      voiceRefPath: '',
      dubAudioPath: '',
      resultVideoPath: '',
      srtPath: '',
      status: 'draft',
    });
    expect(savedStatuses().at(-1)).toBe('draft');
  });

  it('with nothing made yet it switches at once', async () => {
    useLipSyncStore.setState({
      currentProject: ready({ status: 'draft', dubAudioPath: '', dubAudioSource: '' }),
    });
    await chooseVoiceSource('library');
    expect(useDialogStore.getState().type).toBe('');
    expect(useLipSyncStore.getState().currentProject).toMatchObject({ voiceRefMode: 'library', voiceRefPath: '' });
  });
});

describe('actions that start the narration over, on a finished result with edited lines', () => {
  const lines = [{ index: 1, start: 0, end: 1.5, text: '改过的第一行' }];
  const finished = (fields: Partial<LipSyncProject> = {}) =>
    ready({ status: 'completed', resultVideoPath: '/result.mp4', subtitles: lines, ...fields });
  const library = { voiceRefMode: 'library', voiceRefPath: '/tones/t1.wav', voiceToneId: 't1', voiceRefName: '一号' };
  const direct = {
    skipScript: true,
    voiceRefMode: 'direct',
    voiceRefPath: '/dub.wav',
    dubAudioSource: 'uploaded',
  } satisfies Partial<LipSyncProject>;

  // Each action, the question it asks, the call that does its work, and what a yes leaves.
  const cases: {
    name: string;
    fields?: Partial<LipSyncProject>;
    run: () => Promise<unknown>;
    question: string;
    work?: ReturnType<typeof vi.fn>;
    after: Partial<LipSyncProject>;
  }[] = [
    {
      name: '重新从原视频提取音色',
      run: () => extractReference('/face.mp4', 'face'),
      question: REFERENCE_CHANGE_QUESTION,
      work: bridge.ExtractFaceVideoAudio,
      after: { voiceRefPath: '/voice_reference_2.wav', dubAudioPath: '', status: 'draft' },
    },
    {
      name: '上传参考音色',
      run: () => uploadReference(),
      question: REFERENCE_CHANGE_QUESTION,
      work: bridge.ImportLipSyncAudio,
      after: { voiceRefMode: 'upload', voiceRefPath: '/audio/picked.wav', dubAudioPath: '', status: 'draft' },
    },
    {
      name: 'another voice in the library picker',
      fields: library,
      run: () => chooseLibraryVoice({ id: 't2', name: '二号', path: '/tones/t2.wav' }),
      question: REFERENCE_CHANGE_QUESTION,
      after: { voiceToneId: 't2', voiceRefPath: '/tones/t2.wav', dubAudioPath: '', status: 'draft' },
    },
    {
      name: '生成克隆配音 again',
      run: () => generateNarration(),
      question: NARRATION_AGAIN_QUESTION,
      work: bridge.CloneDigitalHumanVoice,
      after: { dubAudioPath: '/cloned.wav', dubAudioSource: 'cloned', status: 'audio_ready' },
    },
    {
      name: 'a recording as the reference',
      run: () => saveRecording({ base64: 'AAAA', extension: 'webm' }),
      question: REFERENCE_CHANGE_QUESTION,
      work: bridge.SaveLipSyncRecordedAudio,
      after: { voiceRefMode: 'upload', voiceRefPath: '/audio/recorded.webm', dubAudioPath: '', status: 'draft' },
    },
    {
      name: 'another narration file used directly',
      fields: direct,
      run: () => chooseNarrationFile(),
      question: SOURCE_CHANGE_QUESTION,
      work: bridge.ImportLipSyncAudio,
      after: { dubAudioPath: '/audio/picked.wav', status: 'audio_ready' },
    },
    {
      name: 'skipping the script',
      run: () => skipScript(),
      question: SOURCE_CHANGE_QUESTION,
      after: { skipScript: true, dubAudioPath: '', status: 'draft' },
    },
  ];

  beforeEach(() => {
    bridge.ExtractFaceVideoAudio.mockResolvedValue('/voice_reference_2.wav');
    bridge.SelectFile.mockResolvedValue('/home/user/picked.wav');
    bridge.ImportLipSyncAudio.mockResolvedValue('/audio/picked.wav');
    bridge.SaveLipSyncRecordedAudio.mockResolvedValue('/audio/recorded.webm');
    bridge.CloneDigitalHumanVoice.mockResolvedValue('/cloned.wav');
  });

  it.each(cases)('$name asks first; 取消 keeps and stores nothing, 确定 goes on', async (c) => {
    const start = finished(c.fields);
    useLipSyncStore.setState({ currentProject: start });
    useLipSyncEditor.getState().set({ lines });
    const refused = c.run();
    await eventually(() => expect(useDialogStore.getState().message).toBe(c.question));
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await refused;
    expect(useLipSyncStore.getState().currentProject).toEqual(start);
    expect(useLipSyncEditor.getState().lines).toEqual(lines);
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();
    if (c.work) expect(c.work).not.toHaveBeenCalled();

    const accepted = c.run();
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    useDialogStore.getState().close(true);
    await accepted;
    if (c.work) expect(c.work).toHaveBeenCalledTimes(1);
    expect(useLipSyncStore.getState().currentProject).toMatchObject({
      ...c.after,
      resultVideoPath: '',
      subtitles: [],
    });
    await eventually(() => expect(bridge.SaveLipSyncProject).toHaveBeenCalled());
  });

  it('a refused recording stays in the recorder', async () => {
    useLipSyncStore.setState({ currentProject: finished() });
    const saving = saveRecording({ base64: 'AAAA', extension: 'webm' });
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    useDialogStore.getState().close(false);
    expect(await saving).toBe(false);
  });

  it('the voice already chosen in the library changes nothing and asks nothing', async () => {
    const start = finished(library);
    useLipSyncStore.setState({ currentProject: start });
    await chooseLibraryVoice({ id: 't1', name: '一号', path: '/tones/t1.wav' });
    expect(useDialogStore.getState().type).toBe('');
    expect(useLipSyncStore.getState().currentProject).toMatchObject({
      status: 'completed',
      resultVideoPath: '/result.mp4',
    });
  });

  it('with nothing made yet the reference changes at once', async () => {
    useLipSyncStore.setState({ currentProject: ready({ status: 'draft', dubAudioPath: '', dubAudioSource: '' }) });
    await extractReference('/face.mp4', 'face');
    expect(useDialogStore.getState().type).toBe('');
    expect(useLipSyncStore.getState().currentProject?.voiceRefPath).toBe('/voice_reference_2.wav');
  });

  it('a question answered after another project opened changes neither project', async () => {
    useLipSyncStore.setState({ currentProject: finished() });
    const run = uploadReference();
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    const other = finished({ id: 'p2' });
    useLipSyncStore.setState({ currentProject: other });
    useDialogStore.getState().close(true);
    await run;
    expect(useLipSyncStore.getState().currentProject).toEqual(other);
    expect(bridge.ImportLipSyncAudio).not.toHaveBeenCalled();
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();
  });

  it('saving an edited script over a finished result starts the question on 取消', async () => {
    useLipSyncStore.setState({ currentProject: finished() });
    useLipSyncEditor.getState().set({ editedScript: '新的文案' });
    const saving = saveEditedScript();
    await eventually(() =>
      expect(useDialogStore.getState().message).toBe('文案变更了需要重新配音，确定要保存修改吗？'),
    );
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await saving;
    expect(useLipSyncStore.getState().currentProject).toEqual(finished());
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();
  });
});

describe('an answer that arrives after another project was opened', () => {
  // A has nothing made yet (so nothing is asked); B is finished.
  const a = () => ready({ status: 'draft', dubAudioPath: '', dubAudioSource: '' });
  const b = () =>
    ready({ id: 'p2', status: 'completed', resultVideoPath: '/b/result.mp4', voiceRefPath: '/b/ref.wav' });
  const direct = { skipScript: true, voiceRefMode: 'direct' } satisfies Partial<LipSyncProject>;

  // Each action with each call it waits on: the other project opens while that call is pending.
  const cases: {
    name: string;
    fields?: Partial<LipSyncProject>;
    run: () => Promise<unknown>;
    pending: ReturnType<typeof vi.fn>;
    answer: string;
    // The call that stores the file, and whether it was made (into A's folder) before the switch.
    store: ReturnType<typeof vi.fn>;
    stored: boolean;
  }[] = [
    {
      name: '上传参考音色, the file dialog',
      run: () => uploadReference(),
      pending: bridge.SelectFile,
      answer: '/home/user/picked.wav',
      store: bridge.ImportLipSyncAudio,
      stored: false,
    },
    {
      name: '上传参考音色, the copy',
      run: () => uploadReference(),
      pending: bridge.ImportLipSyncAudio,
      answer: '/a/audio/picked.wav',
      store: bridge.ImportLipSyncAudio,
      stored: true,
    },
    {
      name: 'a narration file used directly, the file dialog',
      fields: direct,
      run: () => chooseNarrationFile(),
      pending: bridge.SelectFile,
      answer: '/home/user/picked.wav',
      store: bridge.ImportLipSyncAudio,
      stored: false,
    },
    {
      name: 'a narration file used directly, the copy',
      fields: direct,
      run: () => chooseNarrationFile(),
      pending: bridge.ImportLipSyncAudio,
      answer: '/a/audio/picked.wav',
      store: bridge.ImportLipSyncAudio,
      stored: true,
    },
    {
      name: 'a recording as the reference',
      run: () => saveRecording({ base64: 'AAAA', extension: 'webm' }),
      pending: bridge.SaveLipSyncRecordedAudio,
      answer: '/a/audio/recorded.wav',
      store: bridge.SaveLipSyncRecordedAudio,
      stored: true,
    },
    {
      name: 'a recording used directly',
      fields: direct,
      run: () => saveRecording({ base64: 'AAAA', extension: 'webm' }),
      pending: bridge.SaveLipSyncRecordedAudio,
      answer: '/a/audio/recorded.wav',
      store: bridge.SaveLipSyncRecordedAudio,
      stored: true,
    },
  ];

  beforeEach(() => {
    bridge.SelectFile.mockResolvedValue('/home/user/picked.wav');
    bridge.ImportLipSyncAudio.mockResolvedValue('/a/audio/picked.wav');
    bridge.SaveLipSyncRecordedAudio.mockResolvedValue('/a/audio/recorded.wav');
  });

  it.each(cases)('$name: B stays as it was, the file stays with A', async (c) => {
    const answer = deferred<string>();
    c.pending.mockReturnValueOnce(answer.promise);
    useLipSyncStore.setState({ currentProject: { ...a(), ...c.fields } });
    const run = c.run();
    await eventually(() => expect(c.pending).toHaveBeenCalled());
    useLipSyncStore.getState().setCurrentProject(b());
    answer.resolve(c.answer);
    await run;
    expect(useLipSyncStore.getState().currentProject).toEqual(b());
    expect(bridge.SaveLipSyncProject).not.toHaveBeenCalled();
    expect(toasts.success).not.toHaveBeenCalled();
    if (c.stored) expect(c.store.mock.calls[0][0]).toBe('p1');
    else expect(c.store).not.toHaveBeenCalled();
  });

  it('with the same project still open the answer is applied', async () => {
    const answer = deferred<string>();
    bridge.ImportLipSyncAudio.mockReturnValueOnce(answer.promise);
    useLipSyncStore.setState({ currentProject: a() });
    const run = uploadReference();
    await eventually(() => expect(bridge.ImportLipSyncAudio).toHaveBeenCalled());
    answer.resolve('/a/audio/picked.wav');
    await run;
    expect(useLipSyncStore.getState().currentProject).toMatchObject({ id: 'p1', voiceRefPath: '/a/audio/picked.wav' });
  });
});

describe('deleting a project', () => {
  it('asks with the focus on 取消, and a refusal deletes nothing', async () => {
    const asked = askDelete(ready({ name: '口播一' }));
    await eventually(() =>
      expect(useDialogStore.getState().message).toBe('确定要删除对口型项目“口播一”吗？此操作不可恢复。'),
    );
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await asked;
    expect(bridge.DeleteLipSyncProject).not.toHaveBeenCalled();
  });
});
