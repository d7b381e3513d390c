import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  StartSeriesAutoMode: vi.fn(async () => undefined),
  StartSeriesAIProcess: vi.fn(async () => undefined),
}));
vi.mock('../../bridge/seriesMethods', () => bridge);

import type { Project, Series, SeriesLanguageProject, SubtitleItem } from '../../types/models';
import {
  episodeExportLabel,
  episodeStatusLabel,
  mediaSummary,
  seriesCounts,
  startSeriesRun,
  stepDots,
  storedRunParams,
} from './seriesLogic';

const project = (p: Partial<Project>): Project => ({ id: 'p', name: 'ep', status: 'media_ready', ...p }) as Project;
const series = (s: Partial<Series>): Series =>
  ({
    id: 's',
    name: 'S',
    projectIds: [],
    totalDuration: 0,
    status: 'created',
    srcLang: 'zh',
    tgtLang: 'en',
    createdAt: '',
    ...s,
  }) as Series;
const cell = (episodeId: string, language: string, p: Partial<Project>, extra: Partial<SeriesLanguageProject> = {}) =>
  ({
    episodeId,
    language,
    ready: true,
    project: project({ id: `${episodeId}-${language}`, ...p }),
    ...extra,
  }) as SeriesLanguageProject;

const staleLine = (id: string) =>
  ({ id, textTranslated: 'Hi', originalTextTranslated: 'Hello', cloneAudioPath: `/d/${id}.wav` }) as SubtitleItem;

describe('series counts', () => {
  const episodes = [
    project({ id: 'e1' }),
    project({ id: 'e2' }),
    project({ id: 'e3', analysisSteps: { transcription: { status: 'failed' } } }),
    project({ id: 'e4' }),
  ];
  const grid = [
    // Dubbed with its subtitle times estimated: done with a model.
    cell('e1', 'en', {
      status: 'dubbed',
      translateStep: 'completed',
      analysisSteps: { dubbing_alignment: { status: 'degraded' } },
    }),
    // Translated only.
    cell('e2', 'en', { status: 'analyzed', translateStep: 'completed' }),
    cell('e3', 'en', { status: 'analyzed' }),
    // Waiting for its subtitle alignment.
    cell('e4', 'en', {
      status: 'dubbed',
      translateStep: 'completed',
      analysisSteps: { dubbing_alignment: { status: 'pending' } },
    }),
  ];

  it('with a dubbing model only dubbed episodes count as done', () => {
    expect(seriesCounts(series({ tgtLangs: ['en'], dubbingModel: 'qk-v01' }), episodes, grid)).toEqual({
      total: 4,
      completed: 1,
      failed: 1,
      pending: 2,
    });
  });

  it('without one a finished translation is done', () => {
    expect(seriesCounts(series({ tgtLangs: ['en'] }), episodes, grid)).toEqual({
      total: 4,
      completed: 2,
      failed: 1,
      pending: 1,
    });
  });

  it('every language must be done; a cell error or a missing language project decides too', () => {
    const s = series({ tgtLangs: ['en', 'ja'], dubbingModel: 'qk-v01' });
    const eps = [project({ id: 'a' }), project({ id: 'b' }), project({ id: 'c' })];
    const g = [
      cell('a', 'en', { status: 'dubbed' }),
      cell('a', 'ja', { status: 'exported' }),
      cell('b', 'en', { status: 'dubbed' }),
      cell('b', 'ja', { status: 'pending_language' }, { ready: false }),
      cell('c', 'en', { status: 'dubbed' }),
      cell('c', 'ja', {}, { ready: false, error: '该语种项目文件不可用' }),
    ];
    expect(seriesCounts(s, eps, g)).toEqual({ total: 3, completed: 1, failed: 1, pending: 1 });
  });

  it('a one-language series without a grid cell judges the episode itself', () => {
    const s = series({ tgtLang: 'en', dubbingModel: 'qk-v01' });
    expect(seriesCounts(s, [project({ id: 'x', status: 'dubbed' })], [])).toMatchObject({ completed: 1 });
  });
});

describe('episode status label (first match wins)', () => {
  const cases: [string, Partial<Project>, string | undefined, boolean, string][] = [
    [
      'separation before everything',
      { status: 'dubbing', analysisSteps: { separation: { status: 'processing' } } },
      'x',
      true,
      '音频分离中',
    ],
    ['dubbing before a grid error', { status: 'dubbing' }, '该语种项目文件不可用', true, '配音中'],
    [
      'grid error before failed steps',
      { analysisSteps: { dubbing: { status: 'failed' } } },
      '该语种项目文件不可用',
      true,
      '该语种项目文件不可用',
    ],
    ['translation failed', { translateStep: 'failed', status: 'failed' }, undefined, true, '翻译失败'],
    [
      'blocked alignment',
      { status: 'dubbed', analysisSteps: { dubbing_alignment: { status: 'blocked' } } },
      undefined,
      true,
      '配音未完成 · 待补配',
    ],
    [
      'degraded alignment',
      { status: 'dubbed', analysisSteps: { dubbing_alignment: { status: 'degraded' } } },
      undefined,
      true,
      '配音完成 · 字幕时间已估算',
    ],
    ['dubbed', { status: 'dubbed', translateStep: 'completed' }, undefined, true, '配音完成'],
    [
      'dubbed, two lines edited since',
      { status: 'dubbed', translateStep: 'completed', subtitles: [staleLine('a'), staleLine('b')] },
      undefined,
      true,
      '2 条字幕需要重新配音',
    ],
    [
      'dubbed, waiting for alignment, a line edited since',
      { status: 'dubbed', analysisSteps: { dubbing_alignment: { status: 'pending' } }, subtitles: [staleLine('a')] },
      undefined,
      true,
      '1 条字幕需要重新配音',
    ],
    ['dubbing, a line edited', { status: 'dubbing', subtitles: [staleLine('a')] }, undefined, true, '配音中'],
    ['failed project', { status: 'failed' }, undefined, true, '处理失败'],
    [
      'language not there yet',
      { status: 'pending_language', translateStep: 'completed' },
      undefined,
      true,
      '等待该语种项目',
    ],
    [
      'translated, with a model',
      { status: 'analyzed', translateStep: 'completed' },
      undefined,
      true,
      '翻译完成 · 待配音',
    ],
    ['translated, without one', { status: 'analyzed', translateStep: 'completed' }, undefined, false, '翻译完成'],
    ['recognised', { status: 'analyzed' }, undefined, true, '识别完成 · 待翻译'],
    ['separated', { analysisSteps: { separation: { status: 'completed' } } }, undefined, true, '分离完成 · 待识别'],
    ['uploaded', { status: 'uploaded' }, undefined, true, '待准备'],
    ['analysing', { status: 'analyzing' }, undefined, true, '识别中'],
    ['unknown', { status: 'whatever' }, undefined, true, '待处理'],
  ];
  it.each(cases)('%s', (_name, p, error, withDubbing, label) => {
    expect(episodeStatusLabel(project(p), error, withDubbing).label).toBe(label);
  });
});

describe('step dots', () => {
  it('derive separation from the vocal track and cloning from the status', () => {
    const dots = stepDots(project({ status: 'dubbing', vocalAudioPath: '/v.wav', translateStep: 'completed' }), true);
    expect(dots.map((d) => [d.name, d.word])).toEqual([
      ['音频分离', '完成'],
      ['说话人识别', '待处理'],
      ['翻译', '完成'],
      ['克隆', '中'],
    ]);
    expect(stepDots(project({}), false)[3].word).toBe('未选择');
  });
});

describe('media summary', () => {
  it('counts episodes by their preparation', () => {
    const s = series({ projectIds: ['a', 'b', 'c', 'd', 'a'] });
    const eps = [
      project({ id: 'a', status: 'media_ready', name: 'A' }),
      project({ id: 'b', status: 'uploaded', name: 'B' }),
      project({ id: 'c', status: 'uploaded', name: 'C' }),
      project({ id: 'd', status: 'failed', name: 'D' }),
    ];
    const m = mediaSummary(s, eps, { b: { status: 'processing', progress: 150, message: '转码' } });
    expect(m.entries.map((e) => [e.state, e.percent])).toEqual([
      ['completed', 100],
      ['processing', 99.9],
      ['waiting', 0],
      ['failed', 100],
    ]);
    expect(m).toMatchObject({ total: 4, completed: 1, failed: 1, processing: 1, waiting: 1, pending: true });
    expect(m.entries[3].message).toBe('媒体准备失败，请检查视频文件');
  });
});

describe('export labels', () => {
  it.each([
    ['12.mp4', 3, '第12集'],
    ['第5集.MOV', 1, '第5集'],
    ['opening.mkv', 2, '第2集（opening）'],
    ['', 4, '第4集'],
    ['teaser', 0, '分集「teaser」'],
    ['', 0, '当前分集'],
  ])('%s (%d) → %s', (name, n, label) => expect(episodeExportLabel(name, n)).toBe(label));
});

describe('starting a run', () => {
  beforeEach(() => {
    bridge.StartSeriesAutoMode.mockClear();
    bridge.StartSeriesAIProcess.mockClear();
  });

  it('one target runs the auto mode without the speaker number', async () => {
    await startSeriesRun('s', {
      srcLang: 'zh',
      targets: ['en'],
      dubbingModel: 'qk-v01',
      serviceMode: 'local',
      asrProvider: 'qk-a01',
      llmProvider: 'deepseek',
      speakerNum: 3,
    });
    expect(bridge.StartSeriesAutoMode).toHaveBeenCalledWith('s', 'zh', 'en', 'qk-v01', 'local', 'qk-a01', 'deepseek');
    expect(bridge.StartSeriesAIProcess).not.toHaveBeenCalled();
  });

  it('two targets run the multi-language batch with it', async () => {
    await startSeriesRun('s', {
      srcLang: 'zh',
      targets: ['en', 'ja'],
      dubbingModel: '',
      serviceMode: 'local',
      asrProvider: 'qk-a01',
      llmProvider: 'deepseek',
      speakerNum: 3,
    });
    expect(bridge.StartSeriesAIProcess).toHaveBeenCalledWith(
      's',
      'zh',
      ['en', 'ja'],
      '',
      'local',
      'qk-a01',
      'deepseek',
      3,
    );
    expect(bridge.StartSeriesAutoMode).not.toHaveBeenCalled();
  });

  it('continuing takes the stored parameters, with their defaults', () => {
    expect(storedRunParams(series({ srcLang: '', tgtLang: '' }))).toEqual({
      srcLang: 'zh',
      targets: ['en'],
      dubbingModel: '',
      serviceMode: 'local',
      asrProvider: '',
      llmProvider: '',
      speakerNum: 0,
    });
  });
});
