import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ GetProject: vi.fn() }));
vi.mock('../../bridge', () => bridge);
const sonner = vi.hoisted(() => ({ toast: Object.assign(vi.fn(), { error: vi.fn(), success: vi.fn() }) }));
vi.mock('sonner', () => sonner);

import { forgetSeriesMembership } from '../../events/projectSeriesMembership';
import { onCloningStatus } from '../../events/projectSync';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useProjectStore } from '../../stores/projectStore';
import type { Project, SubtitleItem } from '../../types/models';
import {
  ProgressFollower,
  allLanguagesSummary,
  automaticModel,
  batchPlan,
  canonicalModel,
  coverView,
  initialLanguageChoice,
  lineModel,
  modelDisplayName,
  parseSpeakerCount,
  projectModel,
  redubRequest,
  segmentReference,
} from './dubbingLogic';
import { analysisChanged, analysisFailure } from './AnalysisViews';
import { onCloneAllDone, onLangEvent } from './languageEvents';

const line = (o: Partial<SubtitleItem>): SubtitleItem =>
  ({
    id: 'l1',
    startTime: 1,
    endTime: 2,
    textOriginal: '你好',
    textTranslated: 'Hello',
    speakerId: 'S0',
    speakerName: '',
    isBgm: false,
    cloneAudioPath: '/p/l1.wav',
    originalTextOriginal: '你好',
    originalTextTranslated: 'Hello',
    originalStartTime: 1,
    originalEndTime: 2,
    originalSpeakerId: 'S0',
    needsRedub: false,
    ...o,
  }) as SubtitleItem;

const project = (o: Partial<Project>): Project =>
  ({ id: 'p1', name: 'clip', status: 'dubbed', serviceMode: 'local', subtitles: [], tracks: [], ...o }) as Project;

describe('model names', () => {
  it.each([
    ['indextts', 'qk-v01', 'Tarvio·Orsen'],
    ['INDEX', 'qk-v01', 'Tarvio·Orsen'],
    ['omnivoice', 'qk-v02', 'Tarvio·Velin'],
    ['voxcpm2', 'qk-v03', 'Tarvio·Quorra'],
    ['tarvio-01', 'qk-v01', 'Tarvio·Orsen'],
    ['tarvio02', 'qk-v02', 'Tarvio·Velin'],
    ['tarvio_03', 'qk-v03', 'Tarvio·Quorra'],
    ['qk-v02', 'qk-v02', 'Tarvio·Velin'],
    ['cosyvoice', '', '未记录模型'],
    ['', '', '未记录模型'],
  ])('%s → %s (%s)', (name, code, shown) => {
    expect(canonicalModel(name)).toBe(code);
    expect(modelDisplayName(name)).toBe(shown);
  });

  it('a line names its policy model before its clone model; a project its default, else its first line', () => {
    expect(lineModel(line({ durationPolicy: { model: 'qk-v03' }, cloneModel: 'qk-v01' }))).toBe('qk-v03');
    expect(lineModel(line({ cloneModel: 'qk-v01' }))).toBe('qk-v01');
    const lines = [
      line({ id: 'b', isBgm: true, cloneModel: 'qk-v02' }),
      line({ id: 'a' }),
      line({ id: 'c', cloneModel: 'qk-v01' }),
    ];
    expect(projectModel(project({ subtitles: lines }))).toBe('qk-v01');
    expect(projectModel(project({ subtitles: lines, defaultCloneModel: 'qk-v03' }))).toBe('qk-v03');
  });
});

describe('"自动推荐" of the all-language dialog', () => {
  const m = (...ids: string[]) => ids.map((id) => ({ id }));
  it.each<[string[], string]>([
    [['qk-v01', 'qk-v02', 'qk-v03'], 'qk-v03'],
    [['qk-v02', 'qk-v01'], 'qk-v01'],
    [['qk-v02'], 'qk-v02'],
    [['other', 'more'], 'other'],
    [[], ''],
  ])('offered %j picks %s', (offered, pick) => {
    expect(automaticModel(m(...offered))).toBe(pick);
  });

  it.each<[string, string[], string]>([
    ['qk-v01', ['qk-v01', 'qk-v03'], 'qk-v01'],
    // A recorded model that is not offered (not installed) leaves the language on automatic.
    ['qk-v02', ['qk-v01', 'qk-v03'], ''],
    ['', ['qk-v01'], ''],
  ])('recorded %s among %j preselects %j', (recorded, offered, choice) => {
    expect(initialLanguageChoice(recorded, m(...offered))).toBe(choice);
  });
});

describe('speaker count', () => {
  it.each<[string | number, number]>([
    [0, 0],
    ['', 0],
    ['-3', 0],
    ['2.7', 2],
    ['  4 ', 4],
    ['0.5', 0],
    ['abc', 0],
  ])('%j → %d', (entry, sent) => {
    expect(parseSpeakerCount(entry)).toBe(sent);
  });
});

describe('single re-dub request', () => {
  const review = { status: 'needs_review', review_kind: 'reference' };
  it.each<[string, Partial<SubtitleItem>, string, boolean, boolean]>([
    ['local, asked', {}, 'local', true, true],
    ['local, not asked', {}, 'local', false, false],
    ['remote, asked', {}, 'remote', true, false],
    ['reference review, asked', { durationPolicy: review }, 'local', true, false],
    [
      'duration review, asked',
      { durationPolicy: { status: 'needs_review', review_kind: 'duration' } },
      'local',
      true,
      true,
    ],
  ])('%s: allowDurationRewrite', (_name, o, mode, asked, sent) => {
    expect(redubRequest(line(o), mode, { model: 'qk-v01', allowDurationRewrite: asked }).allowDurationRewrite).toBe(
      sent,
    );
  });

  it('sends the line as edited with its modified flags, options off unless asked', () => {
    const req = redubRequest(line({ textTranslated: 'Hi', endTime: 2.5 }), 'local', { model: 'qk-v03' });
    expect(req).toMatchObject({
      textTranslated: 'Hi',
      endTime: 2.5,
      isTextOriginalModified: false,
      isTextTranslatedModified: true,
      isStartTimeModified: false,
      isEndTimeModified: true,
      isSpeakerModified: false,
      serviceMode: 'local',
      model: 'qk-v03',
      enableFineDubbing: false,
      enableLipsync: false,
      refToneEnabled: false,
      refToneId: '',
      refEmotionEnabled: false,
      refEmotionId: '',
    });
  });

  it('the clone reference dialog points at the chosen line', () => {
    const req = redubRequest(line({}), 'local', {
      model: 'qk-v01',
      refToneEnabled: true,
      refToneId: segmentReference('l7'),
    });
    expect(req.refToneEnabled).toBe(true);
    expect(req.refToneId).toBe('segment:l7');
  });
});

describe('batch re-dub path', () => {
  const p = project({ subtitles: [line({ id: 'a', cloneModel: '' }), line({ id: 'b', cloneModel: 'qk-v02' })] });
  it.each<[string[], string, string, string]>([
    [['b'], 'local', 'RegenerateMultipleSegments', ''],
    [['b', 'a'], 'local', 'CloneManySegments', 'qk-v02'],
    [['a', 'b'], 'local', 'CloneManySegments', ''],
    [['a', 'b'], 'remote', 'RegenerateMultipleSegments', ''],
  ])('%j in %s → %s', (ids, mode, method, model) => {
    const plan = batchPlan(p, ids, mode);
    expect(plan.method).toBe(method);
    if (plan.method === 'CloneManySegments') expect(plan.model).toBe(model);
  });
});

describe('dubbing progress follower', () => {
  const r = (status: string, progress = 0) => ({ status, progress, message: status });
  it('ignores a review status left from an earlier run until this run is active, then stops', () => {
    const f = new ProgressFollower();
    expect(f.take(r('needs_review', 100))).toBeNull();
    expect(f.take(r('idle'))).toEqual(r('idle'));
    expect(f.take(r('loading_model', 5))).toEqual(r('loading_model', 5));
    expect(f.take(r('processing', 40))).toEqual(r('processing', 40));
    expect(f.done).toBe(false);
    expect(f.take(r('needs_review', 99))).toEqual(r('needs_review', 99));
    expect(f.done).toBe(true);
    expect(f.take(r('processing', 10))).toBeNull();
  });
});

describe('all-language dubbing', () => {
  it.each<[Record<string, 'done' | 'error' | 'idle'>, boolean, string]>([
    [{ en: 'done', ja: 'done' }, true, '所有语种配音生成完成！'],
    [{ en: 'done', ja: 'error' }, false, '多语种配音已结束：1 个语种失败'],
    [{ en: 'error', ja: 'error' }, false, '所有语种配音均未完成：2 个语种失败'],
  ])('summary of %j', (marks, ok, text) => {
    expect(allLanguagesSummary(marks)).toEqual({ ok, text });
  });

  it('the covering view keeps the furthest point of the one scale between languages', () => {
    const family = ['main', 'en', 'ja'];
    // Main at the start of the second language; the first language's entry is gone already.
    const between = coverView(
      family,
      { main: { progress: 50, message: '正在准备第 2/2 个语种配音...', lang: 'ja' } },
      {},
      { en: 'done', ja: 'idle' },
      true,
    );
    expect(between).toMatchObject({ kind: 'cloning', progress: 50, lang: 'ja', waiting: 1 });
    const during = coverView(
      family,
      { main: { progress: 50, message: '', lang: 'ja' }, ja: { progress: 72, message: '正在克隆', lang: 'ja' } },
      {},
      { en: 'done', ja: 'cloning' },
      true,
    );
    expect(during).toMatchObject({ progress: 72, message: '正在克隆', lang: 'ja' });
    expect(
      coverView(family, {}, { en: { progress: 30, message: '' }, ja: { progress: 10, message: '' } }, {}, false),
    ).toMatchObject({
      kind: 'translating',
      progress: 20,
      waiting: 2,
    });
    expect(coverView(['other'], { main: { progress: 1, message: '' } }, {}, {}, false)).toBeNull();
  });

  beforeEach(() => {
    forgetSeriesMembership();
    bridge.GetProject.mockReset();
    sonner.toast.error.mockReset();
    sonner.toast.success.mockReset();
    useLanguageDubbingStore.setState({ marks: {}, allLanguagesRunning: false });
    useProjectStore.setState({ currentProject: null, mainProject: null, cloning: {}, translating: {} });
  });

  it('events of series episodes leave the marks and maps alone', async () => {
    bridge.GetProject.mockImplementation(async (id: string) =>
      project({ id, seriesId: id.startsWith('ep') ? 'series-1' : undefined }),
    );
    await onLangEvent('lang:cloning', { projectId: 'ep-en', lang: 'en' }, (c) => c);
    await onCloningStatus({ projectId: 'ep-en', lang: 'en', status: 'processing', progress: 5 });
    expect(useLanguageDubbingStore.getState().marks).toEqual({});
    expect(useProjectStore.getState().cloning).toEqual({});
    await onLangEvent('lang:cloning', { projectId: 'c-en', lang: 'en' }, (c) => c);
    expect(useLanguageDubbingStore.getState().marks).toEqual({ en: 'cloning' });
  });

  it('the end of a run where every language failed says so', async () => {
    bridge.GetProject.mockImplementation(async (id: string) => project({ id }));
    useProjectStore.setState({
      mainProject: project({
        id: 'main',
        langChildren: [
          { lang: 'en', projectId: 'c-en' },
          { lang: 'ja', projectId: 'c-ja' },
        ],
      }),
      cloning: { main: { progress: 50, message: '' }, 'c-ja': { progress: 60, message: '' } },
    });
    useLanguageDubbingStore.getState().startAll('main', ['en', 'ja']);
    await onLangEvent('lang:cloneError', { projectId: 'c-en', lang: 'en', error: '没有可用模型' }, (c) =>
      c === 'en' ? '英语' : c,
    );
    expect(sonner.toast.error).toHaveBeenCalledWith('英语 配音失败: 没有可用模型');
    await onLangEvent('lang:cloneError', { projectId: 'c-ja', lang: 'ja', error: 'x' }, (c) => c);
    await onCloneAllDone('main');
    expect(useProjectStore.getState().cloning).toEqual({});
    expect(useLanguageDubbingStore.getState().allLanguagesRunning).toBe(false);
    expect(sonner.toast.success).not.toHaveBeenCalled();
    // In the place of the run's "开始为所有语种生成配音…".
    expect(sonner.toast.error).toHaveBeenLastCalledWith('所有语种配音均未完成：2 个语种失败', {
      duration: 15000,
      id: 'dub-all-languages:main',
    });
  });
});

describe('analysis views', () => {
  const step = (status: string, message = '') => ({ status, message });
  it.each<[string, Partial<Project>, boolean]>([
    ['same', {}, false],
    ['status', { status: 'analyzed' }, true],
    ['steps', { analysisSteps: { separation: step('processing') } }, true],
    ['lines', { subtitles: [line({})] }, true],
    ['vocal track', { vocalAudioPath: '/p/vocal.wav' }, true],
    ['name only', { name: 'renamed' }, false],
  ])('a polled project with another %s replaces the shown one: %s', (_n, o, changed) => {
    const shown = project({ status: 'analyzing', analysisSteps: {} });
    expect(analysisChanged(shown, { ...shown, ...o })).toBe(changed);
  });

  it.each<[string, Partial<Project>, string | null, boolean]>([
    [
      'failed recognition after separation',
      { analysisSteps: { separation: step('completed'), transcription: step('failed', '识别失败') } },
      '识别失败',
      true,
    ],
    ['failed separation', { analysisSteps: { separation: step('failed', '分离失败') } }, '分离失败', false],
    ['failed dubbing only', { analysisSteps: { dubbing: step('failed') } }, null, false],
  ])('%s', (_n, o, message, separated) => {
    const failure = analysisFailure(project({ status: 'failed', ...o }));
    if (message === null) expect(failure).toBeNull();
    else expect(failure).toMatchObject({ step: { message }, separated });
  });
});
