import { describe, expect, it, vi } from 'vitest';
import { NO_AUDIO_REASON } from '../../lib/mediaFailure';
import type { Project, SubtitleItem } from '../../types/models';
import { defaultArea, drawnArea, moveArea, pointerToSource, resizeArea, withDrawnArea } from './areaGeometry';
import { AreaSaveQueue } from './areaSaveQueue';
import { afterQuery } from './cpuConfirmation';
import { DelayedSaver } from './delayedSaver';
import { calculateSubtitlePlacement, canStepFont, overlayBox, steppedFontSize, subtitleTextAt } from './overlay';
import { projectSpeakers } from './speakers';
import { joinWithNext, splitAt } from './splitPieces';
import {
  jobOutcome,
  languageMatches,
  initialLanguage,
  progressView,
  startDisabledReason,
  type StartContext,
} from './subtitleJob';
import { waveformBars } from './waveform';

const item = (o: Partial<SubtitleItem>): SubtitleItem =>
  ({
    id: 's',
    startTime: 0,
    endTime: 1,
    textOriginal: '',
    textTranslated: '',
    speakerId: '',
    speakerName: '',
    isBgm: false,
    subtitleSlicesStart: 0,
    subtitleSlicesEnd: 0,
    style: {},
    ...o,
  }) as SubtitleItem;

describe('area editor geometry', () => {
  it.each([
    // offset, displayed, source → pixel
    [0, 640, 1920, 0],
    [320, 640, 1920, 960],
    [100.4, 640, 1920, 301],
    [-15, 640, 1920, 0],
    [700, 640, 1920, 1920],
    [10, 0, 1920, 0],
  ])('pointer %d of %d shown maps to source pixel', (offset, displayed, source, want) => {
    expect(pointerToSource(offset, displayed, source)).toBe(want);
  });

  it('makes the default band at two thirds of the frame', () => {
    expect(defaultArea(1280, 720)).toEqual({ xMin: 0, xMax: 1280, yMin: 475, yMax: 533 });
  });

  it('keeps a drawn rectangle only from 8 pixels each way; Shift adds it', () => {
    expect(drawnArea(10, 10, 100, 15)).toBeNull();
    expect(drawnArea(100, 40, 10, 10)).toEqual({ xMin: 10, xMax: 100, yMin: 10, yMax: 40 });
    const a = { xMin: 0, xMax: 10, yMin: 0, yMax: 10 };
    const b = { xMin: 20, xMax: 40, yMin: 20, yMax: 40 };
    expect(withDrawnArea([a], b, false)).toEqual([b]);
    expect(withDrawnArea([a], b, true)).toEqual([a, b]);
  });

  it('moves inside the frame and resizes to no less than 8 pixels', () => {
    const a = { xMin: 100, xMax: 300, yMin: 600, yMax: 700 };
    expect(moveArea(a, 2000, 50, 1280, 720)).toEqual({ xMin: 1080, xMax: 1280, yMin: 620, yMax: 720 });
    expect(moveArea(a, -500, -900, 1280, 720)).toEqual({ xMin: 0, xMax: 200, yMin: 0, yMax: 100 });
    expect(resizeArea(a, 'se', 5000, 5000, 1280, 720)).toEqual({ xMin: 100, xMax: 1280, yMin: 600, yMax: 720 });
    expect(resizeArea(a, 'nw', 500, 500, 1280, 720)).toEqual({ xMin: 292, xMax: 300, yMin: 692, yMax: 700 });
    expect(resizeArea(a, 'n', 0, -1000, 1280, 720)).toEqual({ xMin: 100, xMax: 300, yMin: 0, yMax: 700 });
  });
});

describe('area saves', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
    return { promise, resolve, reject };
  }

  it('run one at a time in order and apply only the latest answer', async () => {
    const calls: { areas: unknown; d: ReturnType<typeof deferred<Project>> }[] = [];
    const applied = vi.fn();
    const failed = vi.fn();
    const saving = vi.fn();
    const q = new AreaSaveQueue({
      save: (_id, areas) => {
        const d = deferred<Project>();
        calls.push({ areas, d });
        return d.promise;
      },
      applied,
      failed,
      savingChanged: saving,
    });
    const first = [{ xMin: 0, xMax: 10, yMin: 0, yMax: 10 }];
    const second = [{ xMin: 5, xMax: 20, yMin: 5, yMax: 20 }];
    const p1 = q.commit('p', first);
    const p2 = q.commit('p', second);
    await Promise.resolve();
    expect(calls).toHaveLength(1);
    calls[0].d.reject('stale failure');
    await p1;
    expect(calls).toHaveLength(2);
    expect(calls[1].areas).toBe(second);
    calls[1].d.resolve({ subtitleAreas: second } as Project);
    await p2;
    // The older save's failure was not the latest change: nothing reverted.
    expect(failed).not.toHaveBeenCalled();
    expect(applied).toHaveBeenCalledWith('p', second);
    expect(saving.mock.calls.map((c) => c[0])).toEqual([true, true, false]);
  });

  it('report the failure of the latest change', async () => {
    const failed = vi.fn();
    const q = new AreaSaveQueue({
      save: () => Promise.reject('磁盘已满'),
      applied: vi.fn(),
      failed,
      savingChanged: vi.fn(),
    });
    await q.commit('p', []);
    expect(failed).toHaveBeenCalledWith('p', '磁盘已满');
  });
});

describe('delayed saver', () => {
  it('merges a start and an end changed within one second into one call', () => {
    vi.useFakeTimers();
    try {
      const save = vi.fn();
      const saver = new DelayedSaver(save);
      saver.change('l2', 'startTime', 2.3);
      vi.advanceTimersByTime(600);
      saver.change('l2', 'endTime', 3.9);
      vi.advanceTimersByTime(999);
      expect(save).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(save).toHaveBeenCalledTimes(1);
      expect(save).toHaveBeenCalledWith('l2', { startTime: 2.3, endTime: 3.9 });
    } finally {
      vi.useRealTimers();
    }
  });

  it('groups fields per line, saves what waits when flushed, and leaves out a field saved by other means', () => {
    const save = vi.fn();
    const saver = new DelayedSaver(save, 1000, { set: () => 1, clear: () => {} });
    saver.change('a', 'textTranslated', 'x');
    saver.change('b', 'startTime', 1);
    saver.change('a', 'endTime', 2);
    saver.take('a', 'textTranslated');
    saver.flush();
    expect(save.mock.calls).toEqual([
      ['a', { endTime: 2 }],
      ['b', { startTime: 1 }],
    ]);
    saver.flush();
    expect(save).toHaveBeenCalledTimes(2);
  });
});

describe('subtitle overlay', () => {
  it.each([
    [70, 1, 72, true],
    [72, 1, 72, false],
    [14, -1, 12, true],
    [12, -1, 12, false],
    [0, 1, 28, true],
  ])('font %d stepped %d gives %d', (size, dir, want, could) => {
    expect(canStepFont(size, dir as 1 | -1)).toBe(could);
    expect(steppedFontSize(size, dir as 1 | -1)).toBe(want);
  });

  it('shows the slice of the stretched interval, nothing between slices, else the translation', () => {
    const sliced = item({
      startTime: 10,
      endTime: 14,
      textTranslated: 'A B',
      subtitleSlicesText: 'A B',
      subtitleSlicesStart: 0,
      subtitleSlicesEnd: 2,
      subtitleSlices: [
        { start: 0, end: 0.8, translation: 'A' },
        { start: 1, end: 2, translation: 'B' },
        { start: 1.5, end: 1.5, translation: 'never' },
      ],
    });
    expect(subtitleTextAt(sliced, 10.5)).toBe('A');
    expect(subtitleTextAt(sliced, 11.7)).toBe('');
    expect(subtitleTextAt(sliced, 13)).toBe('B');
    // Slices of another text do not apply.
    expect(subtitleTextAt({ ...sliced, textTranslated: 'edited' }, 10.5)).toBe('edited');
  });

  it('sits over the union of the areas while removal runs', () => {
    const areas = [
      { xMin: 100, xMax: 500, yMin: 600, yMax: 650 },
      { xMin: 300, xMax: 900, yMin: 620, yMax: 700 },
    ];
    expect(calculateSubtitlePlacement(areas, 1000, 1000)).toEqual({ x: 50, y: 65, width: 80 });
    expect(calculateSubtitlePlacement([{ xMin: 10, xMax: 20, yMin: 5, yMax: 9 }], 1000, 100)?.width).toBe(10);
    const box = overlayBox({ x: 10, y: 20, height: 30 }, { running: true, areas, frameWidth: 1000, frameHeight: 1000 });
    expect([box.x, box.y, box.width, box.height, box.align]).toEqual([50, 65, 80, undefined, 'center']);
    const plain = overlayBox(
      { x: 10, y: 20, height: 30, backgroundColor: '#000000' },
      { running: false, areas, frameWidth: 1000, frameHeight: 1000 },
    );
    expect([
      plain.x,
      plain.y,
      plain.width,
      plain.height,
      plain.align,
      plain.fontSize,
      plain.color,
      plain.background,
    ]).toEqual([10, 20, 50, 30, 'left', 24, '#FFFFFF', undefined]);
  });
});

describe('split dialog', () => {
  it('draws flat bars for silence instead of dividing by zero', () => {
    const bars = waveformBars(new Float32Array(44100));
    expect(bars).toHaveLength(300);
    expect(bars.every((b) => b === 0)).toBe(true);
    expect(waveformBars([])).toEqual(new Array(300).fill(0));
    const loud = waveformBars([0, 0, 0.5, -1], 2);
    expect(loud).toEqual([0, 1]);
  });

  it('splits at a character by position or by the playing time, and joins back', () => {
    const one = [{ text: '大家好欢迎', start: 1, end: 2, speaker: 'A' }];
    const byPos = splitAt(one, 0, 2, null);
    expect(byPos).toEqual([
      { text: '大家', start: 1, end: 1.4, speaker: 'A' },
      { text: '好欢迎', start: 1.4, end: 2, speaker: 'A' },
    ]);
    expect(splitAt(one, 0, 2, 1.999)[0].end).toBe(1.99);
    expect(splitAt(one, 0, 0, null)).toBe(one);
    const joined = joinWithNext([{ ...byPos[0] }, { ...byPos[1], speaker: 'B' }], 0);
    expect(joined).toEqual([{ text: '大家好欢迎', start: 1, end: 2, speaker: 'A' }]);
  });
});

describe('extraction panel rules', () => {
  const ready: StartContext = {
    mode: 'remove',
    projectStatus: 'media_ready',
    gpuBlocked: false,
    subtitleJobActive: false,
    editorBusy: false,
    savingAreas: false,
    areaCount: 1,
    localAIReady: true,
    languageValid: true,
  };
  it.each<[Partial<StartContext>, string]>([
    [{}, ''],
    [
      { mediaFailed: true, projectStatus: 'failed', gpuBlocked: true },
      '视频无法读取，请重新导入一个可以正常播放的视频文件',
    ],
    [
      { mode: 'speech', mediaFailed: true, projectStatus: 'failed' },
      '视频无法读取，请重新导入一个可以正常播放的视频文件',
    ],
    [{ projectStatus: 'processing', gpuBlocked: true }, '视频仍在加载，请等待媒体准备完成'],
    [{ gpuBlocked: true, subtitleJobActive: true }, '本地GPU正在处理其他任务，请等待完成或暂停剧集后再操作'],
    [{ mode: 'fusion', gpuBlocked: true }, ''],
    [{ projectStatus: 'analyzing', editorBusy: true }, '当前字幕任务正在处理中'],
    [{ editorBusy: true, savingAreas: true }, '当前有其他任务正在处理中'],
    [{ savingAreas: true, areaCount: 0 }, '正在保存字幕区域'],
    [{ areaCount: 0, localAIReady: false }, '请先在视频预览中确认字幕框'],
    [{ mode: 'speech', areaCount: 0, localAIReady: false }, ''],
    [{ localAIReady: false, languageValid: false }, '请先启动本地 AI 服务并确认本地服务权限可用'],
    [{ languageValid: false }, '正在加载视频语种，请稍候'],
    [{ mode: 'fusion', languageValid: false }, ''],
    // A video without sound: the speech modes say why, the subtitle jobs still start.
    [{ mode: 'speech', noAudio: true, editorBusy: true }, NO_AUDIO_REASON],
    [{ mode: 'fusion_remove', noAudio: true }, NO_AUDIO_REASON],
    [{ noAudio: true }, ''],
    [{ mode: 'remove', noAudio: true }, ''],
    [{ mode: 'speech', noAudio: true, projectStatus: 'uploaded' }, '视频仍在加载，请等待媒体准备完成'],
  ])('start refused by the first reason (%j)', (change, reason) => {
    expect(startDisabledReason({ ...ready, ...change })).toBe(reason);
  });

  it('finds languages by name, code or a subsequence', () => {
    const zh = { code: 'zh', name: '中文 Chinese' };
    expect(languageMatches(' ZH ', zh)).toBe(true);
    expect(languageMatches('chn', zh)).toBe(true);
    expect(languageMatches('中 文', zh)).toBe(true);
    expect(languageMatches('japanese', zh)).toBe(false);
    expect(initialLanguage([{ code: 'en', name: 'E' }, zh], 'ja')).toBe('zh');
    expect(initialLanguage([{ code: 'en', name: 'E' }, zh], 'en')).toBe('en');
    expect(initialLanguage([{ code: 'fr', name: 'F' }], '')).toBe('fr');
  });

  const project = (o: Partial<Project>) => ({ id: 'p', status: 'analyzed', analysisSteps: {}, ...o }) as Project;
  it('reads the end of a followed step from the project', () => {
    expect(
      jobOutcome(project({ analysisSteps: { subtitle_remove: { status: 'processing' } } }), 'subtitle_remove'),
    ).toEqual({ kind: 'running' });
    expect(
      jobOutcome(project({ analysisSteps: { subtitle_ocr: { status: 'failed', error: 'boom' } } }), 'subtitle_ocr'),
    ).toEqual({ kind: 'failed', message: 'boom' });
    expect(jobOutcome(project({ analysisSteps: { subtitle_ocr: { status: 'failed' } } }), 'subtitle_ocr')).toEqual({
      kind: 'failed',
      message: '字幕处理失败',
    });
    expect(
      jobOutcome(
        project({ subtitleOcrJsonPath: '/p/a.json', analysisSteps: { subtitle_ocr: { status: 'completed' } } }),
        'subtitle_ocr',
      ),
    ).toEqual({ kind: 'completed', job: 'ocr', path: '/p/a.json' });
    expect(
      jobOutcome(project({ analysisSteps: { subtitle_remove: { status: 'completed' } } }), 'subtitle_remove'),
    ).toEqual({ kind: 'missing-video' });
  });

  it('titles the progress dialog by what runs', () => {
    const steps = {
      separation: { status: 'completed' },
      transcription: { status: 'processing', progress: 41.6, message: '识别中' },
    };
    const analysing = progressView(project({ status: 'analyzing', analysisSteps: steps }), 'fusion', null);
    expect(analysing.title).toBe('正在语音识别并融合字幕');
    expect(analysing.bars.map((b) => [b.label, b.done ? '完成' : b.percent])).toEqual([
      ['音源分离', '完成'],
      ['语音识别 / 字幕融合', 42],
    ]);
    expect(progressView(project({}), 'remove', 'remove').title).toBe('正在启动处理');
    const ocr = progressView(project({ analysisSteps: { subtitle_ocr: { status: 'loading_model' } } }), 'speech', null);
    expect([ocr.title, ocr.bars[0].label]).toEqual(['正在识别字幕', '字幕识别']);
  });
});

describe('speakers and the CPU question', () => {
  it('names each speaker by its first name that differs from the id', () => {
    expect(
      projectSpeakers([
        item({ id: '1', speakerId: 'S0', speakerName: 'S0' }),
        item({ id: '2', speakerId: 'S1', speakerName: '' }),
        item({ id: '3', speakerId: 'S0', speakerName: '主持人' }),
        item({ id: '4', speakerId: 'S0', speakerName: '别名' }),
        item({ id: '5', speakerId: 'S2', speakerName: 'x', isBgm: true }),
      ]),
    ).toEqual([
      { id: 'S0', name: '主持人' },
      { id: 'S1', name: 'S1' },
    ]);
  });

  it('shows a new question, hides on an empty answer, keeps a shown one until it expires while queries fail', () => {
    const q = { id: 'c1', reason: 'r', project_path: '', video_path: '', expires_at: 100 };
    expect(afterQuery({ shown: null, answered: new Set() }, { ok: true, value: q }, 50)).toBe(q);
    expect(afterQuery({ shown: null, answered: new Set(['c1']) }, { ok: true, value: q }, 50)).toBeNull();
    expect(afterQuery({ shown: q, answered: new Set() }, { ok: true, value: null }, 50)).toBeNull();
    expect(afterQuery({ shown: q, answered: new Set() }, { ok: false }, 99)).toBe(q);
    expect(afterQuery({ shown: q, answered: new Set() }, { ok: false }, 100)).toBeNull();
  });
});
