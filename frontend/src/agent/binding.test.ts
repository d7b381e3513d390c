import { describe, expect, it } from 'vitest';
import { bindArguments, TASK_TYPE_MISMATCH_TEXT } from './binding';
import type { AgentTaskParameters } from './types';

const params = (kind: 'video' | 'directory'): AgentTaskParameters => ({
  srcLang: 'zh',
  tgtLang: 'en',
  tgtLangs: [' en ', 'ja', 'en', ''],
  asrProvider: 'qk-a01',
  translationProvider: 'deepseek',
  dubbingModel: 'qk-v03',
  speakerNum: 2,
  burnSubtitle: true,
  quality: 23,
  serviceMode: 'local',
  attachment:
    kind === 'video' ? { kind, path: '/v/a.mp4', files: [] } : { kind, path: '/v/s1', files: ['/v/s1/1.mp4'] },
});

// What the model asked for; the confirmed settings win where the table says so.
const model = { projectId: 'model-pick', language: 'fr', model: 'qk-v01', provider: 'openai', srcLang: 'de', extra: 1 };

describe('bindArguments', () => {
  it.each([
    [
      'generate_ai_video',
      'video',
      { language: 'en', dubbingModel: 'qk-v03', llmProvider: 'deepseek', projectId: 'model-pick' },
    ],
    [
      'generate_lipsync_video',
      'video',
      { videoPath: '/v/a.mp4', sourceLanguage: 'zh', language: 'en', asrProvider: 'qk-a01', llmProvider: 'deepseek' },
    ],
    ['generate_lipsync_video', 'directory', { videoPath: undefined, language: 'en' }],
    ['translate_project', 'video', { provider: 'deepseek', translationSource: 'user_config', serviceMode: 'local' }],
    ['translate_all_languages', 'directory', { provider: 'deepseek', translationSource: 'user_config' }],
    [
      'analyze_video',
      'directory',
      { srcLang: 'zh', tgtLangs: ['en', 'ja'], speakerNum: 2, sourceLanguageConfirmed: true, asrProvider: 'qk-a01' },
    ],
    ['analyze_video', 'video', { tgtLangs: ['en'] }],
    ['generate_dubbing', 'video', { model: 'qk-v03', mode: 'local' }],
    ['export_video', 'video', { burnSubtitle: true, quality: 23, projectId: 'model-pick' }],
    ['export_series', 'directory', { burnSubtitle: true, quality: 23 }],
    [
      'start_series_process',
      'directory',
      { srcLang: 'zh', tgtLangs: ['en', 'ja'], llmProvider: 'deepseek', dubbingModel: 'qk-v03', serviceMode: 'local' },
    ],
    [
      'process_video_project',
      'video',
      {
        videoPath: '/v/a.mp4',
        tgtLang: 'en',
        translationProvider: 'deepseek',
        quality: 23,
        projectId: undefined,
        dir: undefined,
      },
    ],
    [
      'process_video_directory',
      'directory',
      {
        dir: '/v/s1',
        tgtLang: 'en',
        tgtLangs: ['en', 'ja'],
        files: ['/v/s1/1.mp4'],
        llmProvider: 'deepseek',
        seriesId: undefined,
      },
    ],
    ['list_projects', 'video', model],
  ] as const)('%s with a %s attachment', (tool, kind, expected) => {
    const out = bindArguments(tool, model, params(kind));
    for (const [k, v] of Object.entries(expected)) expect(out[k], k).toEqual(v);
    expect(out.extra).toBe(1);
  });

  it('lets the workflows resume only what this prompt created', () => {
    expect(bindArguments('process_video_project', model, params('video'), 'p-captured').projectId).toBe('p-captured');
    expect(
      bindArguments('process_video_directory', { seriesId: 'other' }, params('directory'), '', 's-1').seriesId,
    ).toBe('s-1');
  });

  it.each([
    ['process_video_project', 'directory'],
    ['process_video_directory', 'video'],
  ] as const)('refuses %s for a %s attachment', (tool, kind) => {
    expect(() => bindArguments(tool, {}, params(kind))).toThrow(TASK_TYPE_MISMATCH_TEXT);
  });

  it('passes arguments unchanged without task parameters, a non-object as an empty record', () => {
    expect(bindArguments('process_video_project', model, null)).toEqual(model);
    expect(bindArguments('get_project', 'x', undefined)).toEqual({});
  });
});
