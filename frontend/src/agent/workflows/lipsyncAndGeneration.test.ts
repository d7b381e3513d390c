import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from './fakeBridge.testkit';

const holder = vi.hoisted(() => ({ bridge: null as unknown as FakeBridge }));
vi.mock('../../bridge', async () => {
  const { createFakeBridge } = await import('./fakeBridge.testkit');
  holder.bridge = createFakeBridge();
  return holder.bridge.module;
});

import { drive } from './fakeBridge.testkit';
import type { WorkflowProgressReport } from '../types';
import { isAbortError } from './common';
import { runLipSyncWorkflow } from './lipsync';
import { generationStageOf, runVideoGenerationWorkflow } from './videoGeneration';

type Loose = Record<string, any>;
const bridge = () => holder.bridge;
let reports: WorkflowProgressReport[];
const onProgress = (r: WorkflowProgressReport) => reports.push(r);

beforeEach(() => {
  vi.useFakeTimers();
  bridge().reset();
  reports = [];
});
afterEach(() => vi.useRealTimers());

describe('lip-sync workflow', () => {
  let project: Loose;
  let renderStates: Loose[];

  beforeEach(() => {
    project = { id: 'l1', status: 'draft', faceVideoPath: '/faces/me.mp4', dubAudioPath: '', resultVideoPath: '' };
    renderStates = [
      { isRunning: false, status: 'idle', progress: 0 },
      { isRunning: true, status: 'processing', progress: 50, message: '渲染中' },
      { isRunning: false, status: 'success', progress: 100 },
    ];
    const h = bridge().handlers;
    h.CheckLipSyncReady = () => true;
    h.CreateLipSyncProject = (face: string) => ({ ...project, faceVideoPath: face });
    h.GetLipSyncProject = () => ({ ...project });
    h.SaveLipSyncProject = (p: Loose) => {
      project = { ...p };
      return null;
    };
    h.ImportLipSyncAudio = (_id: string, path: string) => `/lipsync/l1/${path.split('/').pop()}`;
    h.GetLipSyncProjectProgress = () => (renderStates.length > 1 ? renderStates.shift() : renderStates[0]);
    h.StartLipSync = () => {
      project.status = 'rendering';
      setTimeout(
        () => Object.assign(project, { status: 'completed', resultVideoPath: '/lipsync/l1/result.mp4' }),
        1000,
      );
      return true;
    };
    h.CheckAIServiceReady = () => true;
    h.GetModels = () => [{ id: 'qk-v01' }];
    h.CloneDigitalHumanVoice = () => '/lipsync/l1/cloned.wav';
  });

  it('direct audio skips cloning and goes to rendering', async () => {
    const result = await drive(
      runLipSyncWorkflow(
        { runId: 'r1', videoPath: '/faces/me.mp4', audioPath: '/audio/voice.wav' },
        new AbortController().signal,
        onProgress,
      ),
    );
    for (const name of ['CheckAIServiceReady', 'GetModels', 'CloneDigitalHumanVoice', 'GenerateDigitalHumanScript']) {
      expect(bridge().names()).not.toContain(name);
    }
    expect(bridge().callsOf('StartLipSync')).toEqual([
      ['/lipsync/l1/voice.wav', '/faces/me.mp4', false, 0, 'local', 'l1'],
    ]);
    expect(bridge().callsOf('SaveLipSyncProject')[0][0]).toMatchObject({
      voiceRefMode: 'direct',
      skipScript: true,
      dubAudioSource: 'direct',
      serviceMode: 'local',
    });
    expect(result).toMatchObject({
      projectId: 'l1',
      outputPath: '/lipsync/l1/result.mp4',
      navigationTarget: { view: 'lipsync', projectId: 'l1' },
    });
    expect(result.stages.map((s) => s.status)).toEqual(['done', 'done', 'done']);
    expect(reports.find((r) => r.message === '渲染中')!.overallProgress).toBe(70);
    expect(reports[0].resumeRequest).toEqual({ workflowKind: 'lipsync', runId: 'r1', projectId: 'l1' });
  });

  it('a script in another language is translated, then cloned with the reference voice', async () => {
    bridge().handlers.GenerateDigitalHumanScript = () => ' Hello ';
    await drive(
      runLipSyncWorkflow(
        {
          videoPath: '/faces/me.mp4',
          script: ' 你好 ',
          sourceLanguage: 'zh',
          language: 'en',
          dubbingModel: 'qk-v01',
          llmProvider: 'deepseek',
          referenceVoicePath: '/voices/a.wav',
        },
        new AbortController().signal,
        onProgress,
      ),
    );
    expect(bridge().callsOf('GenerateDigitalHumanScript')).toEqual([
      ['将参考文案从 zh 完整翻译为 en，保留原意，只返回适合朗读的译文，不添加说明。', '忠实翻译', '你好', 'deepseek'],
    ]);
    expect(bridge().callsOf('CloneDigitalHumanVoice')).toEqual([
      ['Hello', '/voices/a.wav', 'qk-v01', 'en', 'local', 'l1'],
    ]);
    expect(project).toMatchObject({ dubAudioSource: 'generated', contentSrcLang: 'en', voiceRefMode: 'upload' });
  });

  it('an edit saved while the voice is cloned stays when the cloned audio is stored', async () => {
    bridge().handlers.CloneDigitalHumanVoice = () => {
      project = { ...project, title: '用户改过的名字' };
      return '/lipsync/l1/cloned.wav';
    };
    await drive(
      runLipSyncWorkflow(
        {
          videoPath: '/faces/me.mp4',
          script: '你好',
          language: 'zh',
          dubbingModel: 'qk-v01',
          referenceVoicePath: '/voices/a.wav',
        },
        new AbortController().signal,
        onProgress,
      ),
    );
    expect(project).toMatchObject({ title: '用户改过的名字', dubAudioPath: '/lipsync/l1/cloned.wav' });
  });

  it.each([
    [{ videoPath: '' }, '请提供用于对口型的人脸视频文件路径'],
    [{ videoPath: '/f.mp4' }, '请提供文案、参考文案视频或直接使用的配音音频'],
  ])('%j is refused before any call', async (req, text) => {
    await expect(runLipSyncWorkflow(req, new AbortController().signal)).rejects.toThrow(text);
    expect(bridge().calls).toEqual([]);
  });

  it('a render of unknown state is not submitted again', async () => {
    project = { ...project, status: 'rendering', dubAudioPath: '/a.wav' };
    await expect(
      drive(runLipSyncWorkflow({ projectId: 'l1' }, new AbortController().signal, onProgress)),
    ).rejects.toThrow('上次对口型任务状态未知');
    expect(bridge().names()).not.toContain('StartLipSync');
    expect(reports[reports.length - 1].stages.map((s) => s.status)).toEqual(['done', 'done', 'error']);
  });
});

describe('AI video workflow', () => {
  const scenes = (audio: string) => [{ id: 'sc1', audioStatus: audio, audioPath: audio === 'ready' ? '/a1.wav' : '' }];
  let reads: Loose[];

  beforeEach(() => {
    const h = bridge().handlers;
    h.GetDigitalHumanScriptModels = () => [
      { provider: 'kimi', modelName: 'moonshot-v1-8k', label: 'Kimi' },
      { provider: 'deepseek', modelName: 'deepseek-flash', label: 'DeepSeek' },
    ];
    h.CreateVideoGenerationProject = () => ({ id: 'g1', status: 'draft', stage: 'idle', progress: 0 });
    h.StartVideoGeneration = () => null;
    h.ContinueVideoGeneration = () => null;
    h.CancelVideoGeneration = () => null;
    h.GetVideoGenerationProject = (id: string) => ({ id, ...(reads.length > 1 ? reads.shift() : reads[0]) });
  });

  it('a review point seen twice is continued once; the next one again', async () => {
    const review = { status: 'awaiting_review', stage: 'storyboard', progress: 40, scenes: scenes('dirty') };
    reads = [
      { status: 'running', stage: 'script', progress: 5 },
      review,
      review,
      { ...review, stage: 'dubbing', progress: 57, scenes: scenes('ready') },
      { status: 'running', stage: 'render', progress: 70, message: '渲染画面' },
      { status: 'completed', stage: 'compose', progress: 100, finalVideoPath: '/gen/g1/final.mp4' },
    ];
    const result = await drive(
      runVideoGenerationWorkflow(
        {
          runId: 'r1',
          llmProvider: 'deepseek',
          title: 't',
          topic: '黑洞',
          language: 'zh',
          dubbingModel: 'qk-v01',
          referenceVoicePath: '/v.wav',
        },
        new AbortController().signal,
        onProgress,
      ),
    );
    expect(bridge().callsOf('ContinueVideoGeneration')).toEqual([['g1'], ['g1']]);
    expect(bridge().callsOf('StartVideoGeneration')).toEqual([['g1', { thinkingMode: false }]]);
    expect(bridge().callsOf('CreateVideoGenerationProject')[0][0]).toMatchObject({
      llmProvider: 'deepseek',
      llmModelName: 'deepseek-flash',
      style: '清晰、专业、节奏自然',
      targetDurationSec: 60,
      rendererMode: 'auto',
      serviceMode: 'local',
    });
    expect(result).toMatchObject({ projectId: 'g1', outputPath: '/gen/g1/final.mp4' });
    expect(result.stages.every((s) => s.status === 'done')).toBe(true);
    const visuals = reports.find((r) => r.message === '渲染画面')!;
    expect(visuals).toMatchObject({ stage: 'visuals', overallProgress: 70 });
    expect(visuals.stages.map((s) => s.status)).toEqual([
      'done',
      'done',
      'done',
      'done',
      'running',
      'pending',
      'pending',
    ]);
  });

  it('a resumed failed project is started again; its old failure read back meanwhile is not the outcome', async () => {
    const old = { status: 'failed', stage: 'dubbing', progress: 45, error: '上次失败', updatedAt: 'u1' };
    reads = [old, old, old, { status: 'running', stage: 'dubbing', progress: 50, updatedAt: 'u2' }];
    bridge().handlers.StartVideoGeneration = () => {
      reads.push({
        status: 'completed',
        stage: 'compose',
        progress: 100,
        finalVideoPath: '/gen/g1/final.mp4',
        updatedAt: 'u3',
      });
      return null;
    };
    const result = await drive(
      runVideoGenerationWorkflow({ projectId: 'g1' }, new AbortController().signal, onProgress),
    );
    expect(result.outputPath).toBe('/gen/g1/final.mp4');
    expect(bridge().names()).not.toContain('CreateVideoGenerationProject');
  });

  it('an LLM provider that is not configured is refused without another one', async () => {
    await expect(
      runVideoGenerationWorkflow({ llmProvider: 'openai', title: 't', topic: 'x' }, new AbortController().signal),
    ).rejects.toThrow(
      '所选大模型服务商 openai 未配置或配置不完整，请在“全局设置 → AI 服务商配置 → 大模型翻译”中完成配置；未改用其他服务商',
    );
    expect(bridge().names()).toEqual(['GetDigitalHumanScriptModels']);
  });

  it('a pause while the project runs cancels the generation', async () => {
    reads = [{ status: 'running', stage: 'storyboard', progress: 20 }];
    const ctl = new AbortController();
    const p = runVideoGenerationWorkflow({ runId: 'r1', projectId: 'g1' }, ctl.signal, onProgress);
    p.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(3000);
    ctl.abort();
    expect(isAbortError(await drive(p).catch((x) => x))).toBe(true);
    expect(bridge().names()).not.toContain('StartVideoGeneration');
    expect(bridge().callsOf('CancelVideoGeneration')).toEqual([['g1']]);
    expect(reports[reports.length - 1]).toMatchObject({ status: 'canceled', stage: 'storyboard' });
  });

  it.each([
    [{ status: 'completed', stage: 'subtitle' }, 'compose'],
    [{ status: 'running', stage: 'review' }, 'visuals'],
    [{ status: 'running', stage: 'runtime' }, 'visuals'],
    [{ status: 'draft', stage: 'idle' }, 'create'],
    [{ status: 'running', stage: 'mystery' }, 'create'],
  ])('%j maps onto %s', (p, stage) => expect(generationStageOf(p as never)).toBe(stage));
});
