import { describe, expect, it } from 'vitest';
import type { GenerationProject, GenerationScene } from '../../bridge/generationMethods';
import { FRESH_SCENE_STATE } from '../../test/generationScene';
import { toggleSkill } from './ProjectDialog';
import {
  clampListWidth,
  clockText,
  currentStep,
  mainButton,
  matchesSearch,
  regenEnabled,
  sceneAt,
  sceneLackingVoice,
  stepHasContent,
  statusText,
  stepInfo,
  type RegenStep,
  type StepId,
} from './generationLogic';

const scene = (orderIndex: number, extra: Partial<GenerationScene> = {}): GenerationScene =>
  ({
    id: `s${orderIndex + 1}`,
    orderIndex,
    narration: '旁白',
    visualPrompt: '画面',
    durationMs: 2500,
    startTime: orderIndex * 2.5,
    endTime: orderIndex * 2.5 + 2.5,
    ...FRESH_SCENE_STATE,
    ...extra,
  }) as GenerationScene;

const project = (extra: Partial<GenerationProject> = {}): GenerationProject => ({
  id: 'p',
  serviceMode: 'local',
  title: 'Intro to AI',
  topic: '介绍视频生成',
  style: '',
  targetDurationSec: 5,
  language: 'zh',
  dubbingModel: '',
  referenceVoicePath: '',
  referenceVoiceName: '',
  rendererMode: 'web',
  status: 'draft',
  stage: 'idle',
  progress: 0,
  scriptLines: [],
  scenes: [],
  createdAt: '',
  updatedAt: '',
  ...extra,
});

describe('steps and status texts', () => {
  it.each([
    ['completed', 'idle', 'subtitle'],
    ['awaiting_review', 'subtitle', 'subtitle'],
    ['running', 'compose', 'subtitle'],
    ['awaiting_review', 'script', 'script'],
    ['running', 'storyboard', 'storyboard'],
    ['awaiting_review', 'dubbing', 'dubbing'],
    ['draft', 'idle', 'runtime'],
    ['running', 'runtime', 'visual'],
    ['running', 'source', 'visual'],
    ['running', 'render', 'visual'],
    ['awaiting_review', 'review', 'visual'],
  ])('status %s at stage %s is on step %s', (status, stage, step) => {
    expect(currentStep({ status, stage })).toBe(step);
  });

  it('a running project at stage runtime shows the visual label with its progress in the list', () => {
    const p = project({ status: 'running', stage: 'runtime', progress: 61.6 });
    expect(`${stepInfo(currentStep(p)).label} · ${statusText(p)}`).toBe('画面 · 62%');
  });

  it.each([
    ['completed', '已完成'],
    ['failed', '失败'],
    ['canceled', '已暂停'],
    ['awaiting_review', '待确认'],
    ['draft', '待开始'],
  ])('status %s reads %s', (status, text) => {
    expect(statusText({ status, progress: 10 })).toBe(text);
  });
});

describe('step content', () => {
  const has = (p: GenerationProject) =>
    (['runtime', 'script', 'storyboard', 'dubbing', 'visual', 'subtitle'] as StepId[]).filter((s) =>
      stepHasContent(p, s),
    );

  it('follows what the project holds', () => {
    expect(has(project())).toEqual(['runtime']);
    expect(has(project({ scriptLines: [{ id: 'l', orderIndex: 0, text: 'a', estimatedDurationMs: 1 }] }))).toEqual([
      'runtime',
      'script',
    ]);
    expect(has(project({ stage: 'dubbing', scenes: [scene(0)] }))).toEqual(['runtime', 'storyboard', 'dubbing']);
    expect(has(project({ scenes: [scene(0, { audioStatus: 'ready', renderStatus: 'running' })] }))).toEqual([
      'runtime',
      'storyboard',
      'dubbing',
      'visual',
    ]);
    expect(has(project({ status: 'completed', scenes: [scene(0)] }))).toEqual(['runtime', 'storyboard', 'subtitle']);
    expect(has(project({ scenes: [scene(0, { subtitleStatus: 'ready' })] }))).toContain('subtitle');
  });
});

describe('search', () => {
  const p = project({ title: 'Intro to ａｉ Tools', topic: '怎样用视频讲故事' });
  it.each([
    ['  AI   视频 ', true],
    ['ai', true],
    ['tools 故事', true],
    ['', true],
    ['ai 音乐', false],
    ['ＩＮＴＲＯ', true],
  ])('%j matches: %s', (query, want) => {
    expect(matchesSearch(p, query)).toBe(want);
  });
});

describe('main button', () => {
  const ok = { serverReady: true, llmReady: true, busy: false };
  it.each([
    [{ status: 'running' }, ok, '停止生成', false],
    [{ status: 'awaiting_review', stage: 'script' }, ok, '文稿确认，生成分镜', false],
    [{ status: 'awaiting_review', stage: 'storyboard' }, ok, '分镜确认，生成配音', false],
    [
      { status: 'awaiting_review', stage: 'dubbing', scenes: [scene(0, { audioStatus: 'ready' })] },
      ok,
      '配音确认，生成画面',
      false,
    ],
    [{ status: 'awaiting_review', stage: 'dubbing', scenes: [scene(0)] }, ok, '生成配音并试听', false],
    [{ status: 'awaiting_review', stage: 'subtitle' }, ok, '字幕确认，合成成片', false],
    [{ status: 'awaiting_review', stage: 'review' }, ok, '画面确认，生成字幕', false],
    [{ status: 'awaiting_review', stage: 'script' }, { ...ok, busy: true }, '正在检查配置…', false],
    [{ status: 'completed' }, ok, '从文稿重新检查', false],
    [{ status: 'failed' }, ok, '继续生成', false],
    [{ status: 'canceled' }, ok, '继续生成', false],
    [{ status: 'draft' }, ok, '开始生成文稿', false],
    [{ status: 'draft' }, { ...ok, serverReady: false }, '开始生成文稿', true],
    [{ status: 'draft' }, { ...ok, llmReady: false }, '开始生成文稿', true],
  ] as [Partial<GenerationProject>, typeof ok, string, boolean][])('%j', (extra, state, label, disabled) => {
    const b = mainButton(project(extra), state);
    expect([b.label, b.disabled]).toEqual([label, disabled]);
  });

  it('finds the first scene without a voice, passing over scenes whose audio is ready', () => {
    const p = project({
      dubbingModel: 'qk-v01',
      scenes: [
        scene(0, { audioStatus: 'ready', audioPath: '/a.wav' }),
        scene(1, { referenceVoicePath: '/v.wav' }),
        scene(2),
      ],
    });
    expect(sceneLackingVoice(p)).toBe(3);
    expect(sceneLackingVoice({ ...p, referenceVoicePath: '/all.wav' })).toBe(0);
  });
});

describe('regeneration buttons', () => {
  const ready = scene(0, { audioStatus: 'ready', renderStatus: 'ready' });
  const lines = [{ id: 'l', orderIndex: 0, text: 'a', estimatedDurationMs: 1 }];
  const base = project({ status: 'awaiting_review', scriptLines: lines, scenes: [ready, { ...ready, id: 's2' }] });
  const all = { serverReady: true, llmReady: true, regenBusy: false };
  const steps: RegenStep[] = ['storyboard', 'dubbing', 'visual', 'subtitle'];
  const enabled = (p: GenerationProject, state = all) => steps.filter((s) => regenEnabled(p, s, state).enabled);

  it.each([
    ['everything ready', base, all, steps],
    ['running', { ...base, status: 'running' }, all, []],
    ['another regeneration busy', base, { ...all, regenBusy: true }, []],
    ['LLM not ready', base, { ...all, llmReady: false }, ['dubbing', 'subtitle']],
    ['server not ready', base, { ...all, serverReady: false }, ['subtitle']],
    ['cloud project', { ...base, serviceMode: 'remote' }, all, []],
    ['no script lines', { ...base, scriptLines: [] }, all, ['dubbing', 'visual', 'subtitle']],
    ['no scenes', { ...base, scenes: [] }, all, ['storyboard']],
    [
      'one audio not ready',
      { ...base, scenes: [ready, { ...ready, id: 's2', audioStatus: 'dirty' }] },
      all,
      ['storyboard', 'dubbing'],
    ],
    [
      'one render not ready',
      { ...base, scenes: [ready, { ...ready, id: 's2', renderStatus: 'error' }] },
      all,
      ['storyboard', 'dubbing', 'visual'],
    ],
  ] as [string, GenerationProject, typeof all, RegenStep[]][])('%s', (_, p, state, want) => {
    expect(enabled(p, state)).toEqual(want);
  });

  it('tells why it waits for the server, except on the subtitle step', () => {
    const down = { ...all, serverReady: false };
    expect(regenEnabled(base, 'visual', down).tooltip).toBe('请先启动翻译服务');
    expect(regenEnabled(base, 'subtitle', down).tooltip).toBe('重新生成前将自动保存修改');
  });
});

describe('preview times', () => {
  it.each([
    [0, '00:00.00'],
    [2.5, '00:02.50'],
    [59.999, '01:00.00'],
    [61.237, '01:01.24'],
    [600, '10:00.00'],
  ])('%d s reads %s', (t, text) => {
    expect(clockText(t)).toBe(text);
  });

  it('the row under a position is the scene with start ≤ position < end', () => {
    const scenes = [scene(0), scene(1), scene(2)];
    expect(sceneAt(scenes, 0)?.id).toBe('s1');
    expect(sceneAt(scenes, 2.499)?.id).toBe('s1');
    expect(sceneAt(scenes, 2.5)?.id).toBe('s2');
    expect(sceneAt(scenes, 7.5)).toBeUndefined();
  });
});

describe('project form and list', () => {
  const modes = { a: 'web', b: 'web', m: 'auto' };
  it('a skill switches to its renderer; the automatic choice replaces the list and toggles off again', () => {
    const one = toggleSkill({ styleSkillIds: [], rendererMode: 'auto' }, 'a', modes);
    expect(one).toEqual({ styleSkillIds: ['a'], rendererMode: 'web' });
    const auto = toggleSkill(one, '__auto__', modes);
    expect(auto).toEqual({ styleSkillIds: ['__auto__'], rendererMode: 'auto' });
    expect(toggleSkill(auto, '__auto__', modes)).toEqual({ styleSkillIds: [], rendererMode: 'auto' });
    expect(toggleSkill({ styleSkillIds: [], rendererMode: 'manim' }, 'm', modes).rendererMode).toBe('manim');
  });

  it('the list width stays between 200 px and the smaller of 480 px and the body less 486 px', () => {
    expect(clampListWidth(100, 1400)).toBe(200);
    expect(clampListWidth(900, 1400)).toBe(480);
    expect(clampListWidth(400, 800)).toBe(314);
    expect(clampListWidth(300, 500)).toBe(200);
  });
});
