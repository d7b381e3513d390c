import { describe, expect, it } from 'vitest';
import { TranslationLLMConfig } from '../bridge/mirrors';
import { chooseModel, modelDescriptor } from './model';

const entry = (o: Record<string, string>) => TranslationLLMConfig.createFrom(o);

describe('chooseModel', () => {
  it.each([
    ['no entries', [], { provider: '', model: '', configured: false }],
    [
      'a provider default model',
      [{ provider: ' DeepSeek ', api_key: '***abcd' }],
      { provider: 'deepseek', model: 'deepseek-flash', configured: true },
    ],
    [
      'model name before id, endpoint and app id',
      [{ provider: 'volcano', api_key: 'k', id: 'ep-id', model_name: 'doubao-x' }],
      { provider: 'volcano', model: 'doubao-x', configured: true },
    ],
    [
      'volcano by endpoint id',
      [{ provider: 'doubao', api_key: 'k', endpoint_id: 'ep-1' }],
      { provider: 'doubao', model: 'ep-1', configured: true },
    ],
    [
      'the first usable entry, not the first entry',
      [
        { provider: 'kimi', api_key: '' },
        { provider: 'qwen', api_key: 'k' },
      ],
      { provider: 'qwen', model: 'qwen-plus', configured: true },
    ],
    [
      'none usable: the first, not configured',
      [{ provider: 'tencent', api_key: 'k', model_name: 'hunyuan' }],
      { provider: 'tencent', model: 'hunyuan', configured: false },
    ],
    [
      'a provider without a default and no model',
      [{ provider: 'openai', api_key: 'k' }],
      { provider: 'openai', model: '', configured: false },
    ],
  ])('%s', (_name, entries, expected) => {
    expect(chooseModel(entries.map(entry))).toEqual(expected);
  });

  it('describes the model as the proxy serves it', () => {
    expect(
      modelDescriptor({ provider: '', model: 'm', configured: true }, 'http://localhost:9/agent/llm'),
    ).toMatchObject({
      id: 'm',
      name: 'm',
      api: 'openai-completions',
      provider: 'openai',
      reasoning: false,
      contextWindow: 128000,
      maxTokens: 16384,
    });
  });
});
