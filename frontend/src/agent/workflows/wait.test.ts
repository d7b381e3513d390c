import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from './fakeBridge.testkit';

const holder = vi.hoisted(() => ({ bridge: null as unknown as FakeBridge }));
vi.mock('../../bridge', async () => {
  const { createFakeBridge } = await import('./fakeBridge.testkit');
  holder.bridge = createFakeBridge();
  return holder.bridge.module;
});

import { drive } from './fakeBridge.testkit';
import { redactSecrets } from './common';
import {
  ANALYSIS_BUSY_STATUSES,
  DEFAULT_WAIT_LIMIT_MS,
  analysisProgress,
  generateDubbingAndWait,
  isAbortError,
  sleep,
  waitForDubbingDone,
  waitForExportDone,
  waitForProjectState,
  waitForTranslationDone,
} from './wait';

const bridge = () => holder.bridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge().reset();
});
afterEach(() => vi.useRealTimers());

describe('analysis progress', () => {
  const step = (status: string, progress = 0, message = '') => ({ status, progress, message });
  it.each([
    // separation counts 45 %, recognition 55 %; a completed step counts 100 whatever it stored
    [{ status: 'analyzing', analysisSteps: { separation: step('processing', 40) } }, 18, '正在分离人声与背景音'],
    [
      {
        status: 'analyzing',
        analysisSteps: { separation: step('completed', 3), transcription: step('processing', 50, '识别中') },
      },
      73,
      '识别中',
    ],
    [
      { status: 'analyzing', analysisSteps: { separation: step('completed'), transcription: step('processing', 0) } },
      45,
      '正在识别语音和说话人',
    ],
    [{ status: 'analyzing', analysisSteps: { separation: step('processing', 33, '分离 33%') } }, 15, '分离 33%'],
    [{ status: 'media_ready' }, 100, '项目状态：media_ready'],
    [{ status: 'exported' }, 100, '项目状态：exported'],
    [{ status: 'uploaded' }, 0, '项目状态：uploaded'],
    [{ status: '' }, 0, '项目状态：等待中'],
  ])('%j gives %d and %s', (project, progress, message) => {
    const p = analysisProgress(project as never);
    expect(p.progress).toBe(progress);
    expect(p.message).toBe(message);
  });
});

describe('wait limits', () => {
  // Each wait reads a state that never ends; past the limit it fails with the text naming it.
  it.each([
    [
      'project state',
      () => waitForProjectState('p1', ANALYSIS_BUSY_STATUSES),
      'waitForProjectState(projectId=p1) timed out after 1800000ms',
    ],
    [
      'translation',
      () => waitForTranslationDone('p1'),
      'waitForTranslationDone(projectId=p1) timed out after 1800000ms',
    ],
    ['dubbing', () => waitForDubbingDone('p1'), 'waitForDubbingDone(projectId=p1) timed out after 1800000ms'],
    ['export', () => waitForExportDone('t9'), 'waitForExportDone timed out after 1800000ms (taskId=t9)'],
  ])('%s', async (_name, wait, text) => {
    bridge().handlers.GetProject = (id: string) => ({ id, status: 'analyzing', translateStep: 'processing' });
    bridge().handlers.GetAIProgress = () => ({ progress: 10, status: 'processing', message: '' });
    bridge().handlers.GetExportStatus = (id: string) => ({ id, status: 'processing', progress: 5 });
    await expect(drive(wait() as Promise<unknown>, 60_000)).rejects.toThrow(text);
    // polled every 2 s for the default 30 minutes
    const reads = bridge().calls.filter((c) => c.name === 'GetProject' || c.name === 'GetExportStatus').length;
    expect(reads).toBe(DEFAULT_WAIT_LIMIT_MS / 2000 + 1);
  });

  it('an abort ends a sleep at once with an abort error', async () => {
    const ctl = new AbortController();
    const slept = sleep(60_000, ctl.signal);
    ctl.abort();
    const e = await slept.catch((x) => x);
    expect(isAbortError(e)).toBe(true);
  });
});

describe('wait outcomes', () => {
  it.each([
    [
      'failed analysis step',
      {
        status: 'failed',
        analysisSteps: {
          separation: { status: 'completed' },
          transcription: { status: 'failed', error: '识别服务出错' },
        },
      },
      '识别服务出错',
    ],
    ['project error', { status: 'failed', error: '媒体无法读取' }, '媒体无法读取'],
    ['fallback', { status: 'failed' }, '项目 p1 处理失败'],
  ])('a failed project fails the state wait with its %s', async (_n, project, text) => {
    bridge().handlers.GetProject = (id: string) => ({ id, ...project });
    await expect(drive(waitForProjectState('p1', ['analyzing']))).rejects.toThrow(text);
  });

  it.each([
    [{ status: 'failed', error: '磁盘已满' }, '磁盘已满'],
    [{ status: 'ERROR' }, 'export failed'],
  ])('a failed export task fails with its error, else "export failed"', async (task, text) => {
    bridge().handlers.GetExportStatus = (id: string) => ({ id, progress: 250, ...task });
    await expect(drive(waitForExportDone('t1'))).rejects.toThrow(text);
  });

  it('a finished export gives its output path; progress is clamped and the message says done', async () => {
    let n = 0;
    bridge().handlers.GetExportStatus = (id: string) =>
      ++n < 3
        ? { id, status: 'processing', progress: 140 }
        : { id, status: 'Completed', progress: 100, resultURL: '/o/a.mp4' };
    const seen: number[] = [];
    const task = await drive(waitForExportDone('t1', { onProgress: (p) => seen.push(p.progress) }));
    expect(task.outputPath).toBe('/o/a.mp4');
    expect(task.message).toBe('导出完成');
    expect(seen).toEqual([100, 100, 100]);
  });

  it('translation progress comes from the AI server while it answers, else 50', async () => {
    let n = 0;
    bridge().handlers.GetProject = (id: string) => ({
      id,
      status: 'analyzed',
      translateStep: ++n < 3 ? 'processing' : 'completed',
    });
    let answers = true;
    bridge().handlers.GetAIProgress = () => {
      if (!answers) throw 'down';
      answers = false;
      return { progress: 70, status: 'processing', message: '翻译 7/10' };
    };
    const seen: string[] = [];
    await drive(waitForTranslationDone('c1', { onProgress: (p) => seen.push(`${p.progress} ${p.message}`) }));
    expect(seen).toEqual(['70 翻译 7/10', '50 正在翻译字幕', '100 翻译状态：completed']);
  });
});

describe('dubbing started without waiting for its answer', () => {
  it('its rejection is the failure, even while the project still reads an older failure', async () => {
    let reject!: (e: unknown) => void;
    bridge().handlers.GenerateDubbingWithMode = () => new Promise((_r, j) => (reject = j));
    bridge().handlers.GetProject = (id: string) => ({ id, status: 'failed', error: '上次的失败' });
    bridge().handlers.GetAIProgress = () => ({ progress: 0, status: 'idle', message: '' });
    const run = generateDubbingAndWait({ projectId: 'c1', model: 'qk-v01', speakerModels: {}, serviceMode: 'local' });
    run.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(6000);
    reject('DUBBING_INPUT_INVALID: 配音前检查未通过');
    await expect(drive(run)).rejects.toThrow('DUBBING_INPUT_INVALID: 配音前检查未通过');
  });

  it('a dubbed status read while its start is still open is the previous run and is not returned', async () => {
    let state = { status: 'dubbed', run: 'previous' };
    bridge().handlers.GenerateDubbingWithMode = () =>
      new Promise((resolve) =>
        setTimeout(() => {
          state = { status: 'dubbed', run: 'this' };
          resolve(null);
        }, 7000),
      );
    bridge().handlers.GetProject = (id: string) => ({ id, ...state });
    bridge().handlers.GetAIProgress = () => ({ progress: 40, status: 'processing', message: '' });
    const project = await drive(
      generateDubbingAndWait({ projectId: 'c1', model: 'qk-v01', speakerModels: {}, serviceMode: 'local' }),
    );
    expect((project as unknown as { run: string }).run).toBe('this');
  });

  it('a start refused because the project still dubs waits for that job', async () => {
    bridge().handlers.GenerateDubbingWithMode = () => Promise.reject('项目正在配音，请等待当前任务完成后再试');
    let n = 0;
    bridge().handlers.GetProject = (id: string) => ({ id, status: ++n < 4 ? 'analyzed' : 'dubbed' });
    bridge().handlers.GetAIProgress = () => ({ progress: 30, status: 'processing', message: '克隆中' });
    const project = await drive(
      generateDubbingAndWait({ projectId: 'c1', model: 'qk-v01', speakerModels: {}, serviceMode: 'local' }),
    );
    expect(project.status).toBe('dubbed');
    expect(bridge().names()).not.toContain('CancelDubbing');
  });

  it('another job on the project is a failure', async () => {
    bridge().handlers.GenerateDubbingWithMode = () => Promise.reject('项目正在导出，请等待当前任务完成后再试');
    bridge().handlers.GetProject = (id: string) => ({ id, status: 'analyzed' });
    bridge().handlers.GetAIProgress = () => ({ progress: 0, status: 'idle', message: '' });
    await expect(
      drive(generateDubbingAndWait({ projectId: 'c1', model: 'm', speakerModels: {}, serviceMode: 'local' })),
    ).rejects.toThrow('项目正在导出');
  });

  it('an abort stops the wait and resets the project', async () => {
    bridge().handlers.GenerateDubbingWithMode = () => new Promise(() => undefined);
    bridge().handlers.GetProject = (id: string) => ({ id, status: 'dubbing' });
    bridge().handlers.GetAIProgress = () => ({ progress: 10, status: 'processing', message: '' });
    bridge().handlers.CancelDubbing = () => null;
    const ctl = new AbortController();
    const run = generateDubbingAndWait(
      { projectId: 'c1', model: 'm', speakerModels: {}, serviceMode: 'local' },
      { signal: ctl.signal },
    );
    run.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(5000);
    ctl.abort();
    const e = await drive(run).catch((x) => x);
    expect(isAbortError(e)).toBe(true);
    expect(bridge().callsOf('CancelDubbing')).toEqual([['c1']]);
  });
});

describe('log redaction', () => {
  it.each([
    ['GET http://h/x?token=abc&lang=en', 'GET http://h/x?token=***&lang=en'],
    ['u?a=1&Signature=s1&key=k2#f', 'u?a=1&Signature=***&key=***#f'],
    ['Authorization: Bearer sk-123 rest', 'Authorization: Bearer *** rest'],
    ['?authorization=x y', '?authorization=*** y'],
    ['?monkey=1&keys=2', '?monkey=1&keys=2'],
  ])('%s', (input, output) => expect(redactSecrets(input)).toBe(output));
});
