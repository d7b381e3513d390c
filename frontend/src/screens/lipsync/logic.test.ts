import { describe, expect, it } from 'vitest';
import { draftProject, type LipSyncProject } from '../../stores/lipSyncStore';
import {
  DEFAULT_BOX,
  FONT_MAX,
  MIN_BOX_WIDTH,
  acceptCloneProgress,
  acceptRenderEvent,
  buildCloneRequest,
  changeFontSize,
  currentLineIndex,
  exportStyle,
  isCloneRequestCurrent,
  minBoxHeight,
  moveBox,
  normaliseSubtitles,
  parseFaceId,
  proposedExportName,
  renderStageText,
  resizeBox,
  scriptModelHint,
  shownRenderMessage,
  statusLabel,
  usableContentEngines,
} from './logic';

const project = (fields: Partial<LipSyncProject> = {}): LipSyncProject => ({
  ...draftProject(),
  id: 'p1',
  scriptText: '大家好',
  voiceRefMode: 'face',
  voiceRefPath: '/ref.wav',
  cloneModel: 'qk-v01',
  cloneLang: 'en',
  ...fields,
});

describe('narration request currency', () => {
  it('a request stays current only while the project still asks for exactly it', () => {
    const p = project({ scriptText: '  大家好  ' });
    const request = buildCloneRequest(p, null);
    expect(request).toEqual({
      projectId: 'p1',
      text: '大家好',
      referenceAudioPath: '/ref.wav',
      model: 'qk-v01',
      language: 'en',
      serviceMode: 'local',
    });
    expect(isCloneRequestCurrent(request, request, p, null)).toBe(true);
    // An equal request that is not the pending one, or none pending.
    expect(isCloneRequestCurrent(request, { ...request }, p, null)).toBe(false);
    expect(isCloneRequestCurrent(request, null, p, null)).toBe(false);
    const changes: Partial<LipSyncProject>[] = [
      { scriptText: '大家好，再见' },
      { voiceRefPath: '/other.wav' },
      { cloneModel: 'qk-v02' },
      { cloneLang: 'ja' },
      { serviceMode: 'remote' },
      { id: 'p2' },
      // Direct narration makes any clone moot.
      { voiceRefMode: 'direct' },
      { skipScript: true },
    ];
    for (const change of changes) {
      expect(isCloneRequestCurrent(request, request, { ...p, ...change }, null), JSON.stringify(change)).toBe(false);
    }
    // Script edits in the step count as the script while editing lasts.
    expect(isCloneRequestCurrent(request, request, p, '大家好 ')).toBe(true);
    expect(isCloneRequestCurrent(request, request, p, '改了')).toBe(false);
    expect(buildCloneRequest(project({ cloneLang: '' }), null).language).toBe('zh');
  });
});

describe('event filters', () => {
  const pending = buildCloneRequest(project(), null);

  it.each([
    ['running at 100 shows 99', { isRunning: true, progress: 100, status: 'running', message: 'm' }, pending, 'p1', 99],
    ['below zero shows 0', { isRunning: true, progress: -3, status: 'running' }, pending, 'p1', 0],
    ['a plain running event passes', { isRunning: true, progress: 42.5, status: 'synthesizing' }, pending, 'p1', 42.5],
    [
      'no clone pending (a generation clone, say)',
      { isRunning: true, progress: 30, status: 'running' },
      null,
      'p1',
      null,
    ],
    ['another project is open', { isRunning: true, progress: 30, status: 'running' }, pending, 'p2', null],
    ['not running', { isRunning: false, progress: 30, status: 'running' }, pending, 'p1', null],
    ['completed', { isRunning: true, progress: 100, status: 'completed' }, pending, 'p1', null],
    ['idle', { isRunning: true, progress: 0, status: 'idle' }, pending, 'p1', null],
  ] as const)('clone progress: %s', (_, event, pend, current, shown) => {
    const out = acceptCloneProgress(event, pend, current);
    expect(out === null ? null : out.progress).toBe(shown);
  });

  it('render events of another project are ignored, events without a project are taken', () => {
    expect(acceptRenderEvent({ projectId: 'p2', isRunning: true }, 'p1')).toBe(false);
    expect(acceptRenderEvent({ projectId: 'p1', isRunning: true }, 'p1')).toBe(true);
    expect(acceptRenderEvent({ projectId: '', isRunning: false, status: 'failed' }, 'p1')).toBe(true);
    expect(acceptRenderEvent(null, 'p1')).toBe(false);
  });
});

describe('subtitle lines', () => {
  it('stores an end typed below its start as start + 0.01 and clamps starts at 0', () => {
    const lines = normaliseSubtitles([
      { index: 1, start: 2.5, end: 1, text: 'a' },
      { index: 2, start: -1, end: 3, text: 'b' },
      { index: 3, start: 'x' as unknown as number, end: '' as unknown as number, text: 'c' },
      { index: 4, start: '4.2' as unknown as number, end: '4.8' as unknown as number, text: 'd' },
    ]);
    expect(lines.map((l) => [l.start, l.end])).toEqual([
      [2.5, 2.51],
      [0, 3],
      [0, 0.01],
      [4.2, 4.8],
    ]);
  });

  it('the line at a playback time is the first whose widened interval holds it', () => {
    const lines = [
      { index: 1, start: 1, end: 2, text: 'a' },
      { index: 2, start: 2.05, end: 3, text: 'b' },
    ];
    expect(currentLineIndex(lines, 0.93)).toBe(0);
    expect(currentLineIndex(lines, 2.03)).toBe(0);
    expect(currentLineIndex(lines, 2.5)).toBe(1);
    expect(currentLineIndex(lines, 3.05)).toBe(-1);
  });
});

describe('subtitle box', () => {
  it('exports the default box centred at 50, 88', () => {
    expect(exportStyle(DEFAULT_BOX)).toEqual({ x: 50, y: 88, width: 80, height: 16, fontSize: 32 });
  });

  it('enlarging the font to 72 raises the height to its minimum and keeps the box inside the picture', () => {
    let box = { ...DEFAULT_BOX, y: 90, height: 9 };
    for (let i = 0; i < 20; i++) box = changeFontSize(box, 4);
    expect(box.fontSize).toBe(FONT_MAX);
    expect(box.height).toBeGreaterThanOrEqual(12);
    expect(box.height).toBeCloseTo(minBoxHeight(72));
    expect(box.y + box.height).toBeLessThanOrEqual(100);
    for (let i = 0; i < 20; i++) box = changeFontSize(box, -4);
    expect(box.fontSize).toBe(16);
  });

  it('moving and resizing stop at the picture and the minimum size', () => {
    expect(moveBox(DEFAULT_BOX, 50, 50)).toMatchObject({ x: 20, y: 84 });
    expect(moveBox(DEFAULT_BOX, -50, -90)).toMatchObject({ x: 0, y: 0 });
    const narrow = resizeBox(DEFAULT_BOX, 'w', 90, 0);
    expect(narrow.width).toBe(MIN_BOX_WIDTH);
    expect(narrow.x + narrow.width).toBe(90);
    const flat = resizeBox(DEFAULT_BOX, 'n', 0, 50);
    expect(flat.height).toBeCloseTo(8);
    expect(flat.y + flat.height).toBe(96);
    const big = resizeBox(DEFAULT_BOX, 'se', 30, 30);
    expect(big.x + big.width).toBe(100);
    expect(big.y + big.height).toBe(100);
  });
});

describe('small rules', () => {
  it('names the export after the narration language, the subtitles and the time', () => {
    expect(proposedExportName('英语', 'en', true, 1700000000000)).toBe('数字人_英语_含字幕_1700000000000.mp4');
    expect(proposedExportName('', 'ja', false, 5)).toBe('数字人_ja_5.mp4');
    expect(proposedExportName('', '', false, 5)).toBe('数字人_中文_5.mp4');
  });

  it('reads list badges, stage texts and face ids', () => {
    expect([statusLabel(''), statusLabel('audio_ready'), statusLabel('rendering'), statusLabel('queued')]).toEqual([
      '草稿',
      '配音就绪',
      '渲染中',
      'queued',
    ]);
    expect([0, 9.9, 10, 19.9, 20, 89.9, 90, 99.9, 100].map(renderStageText)).toEqual([
      '准备文件与就绪检测',
      '准备文件与就绪检测',
      '音频特征提取及人脸检测中',
      '音频特征提取及人脸检测中',
      '逐帧表情渲染口型驱动中',
      '逐帧表情渲染口型驱动中',
      '面部超分辨率精细高清化',
      '面部超分辨率精细高清化',
      '对口型视频制作完成',
    ]);
    expect(['3', '12', '-1', 'abc', '', '2.7'].map(parseFaceId)).toEqual([3, 9, 0, 0, 0, 2]);
  });

  it('offers the volcano engine for a reference video only with a configured key', () => {
    const providers = [
      { id: 'qwenasr', name_zh: '本地识别' },
      { id: 'volcano', name_zh: '火山引擎' },
    ];
    expect(usableContentEngines(providers, { speaker_recognition: [] }).map((e) => e.id)).toEqual(['qk-a01']);
    expect(
      usableContentEngines(providers, { speaker_recognition: [{ provider: 'Volcengine', api_key: ' ' }] }).map(
        (e) => e.id,
      ),
    ).toEqual(['qk-a01']);
    expect(
      usableContentEngines(providers, { speaker_recognition: [{ provider: 'volcano', api_key: 'k***' }] }).map(
        (e) => e.id,
      ),
    ).toEqual(['qk-a01', 'volcano']);
  });
});

describe('rewrite model hint', () => {
  it.each([
    [false, false, '请先启动翻译服务，并配置大模型。'],
    [false, true, '请先启动翻译服务，并配置大模型。'],
    [true, false, '正在加载改写模型…'],
    [true, true, '翻译服务已就绪，但还没有配置可用的大模型，请先配置大模型。'],
  ])('service ready %s, list loaded %s', (ready, loaded, text) => {
    const hint = scriptModelHint(ready, loaded);
    expect(hint).toBe(text);
    // With the service ready the hint never asks to start it.
    if (ready) expect(hint).not.toContain('启动');
  });
});

describe('render message', () => {
  it.each([
    ['任务已提交 (ID:1a2b3c4d)，等待引擎处理...', '任务已提交，等待引擎处理...'],
    ['正在提交任务到数字人引擎...', '正在提交任务到数字人引擎...'],
    ['', ''],
  ])('%s shows without the task id', (message, shown) => {
    expect(shownRenderMessage(message)).toBe(shown);
  });
});
