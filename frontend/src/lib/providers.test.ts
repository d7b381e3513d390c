import { describe, expect, it } from 'vitest';
import { TranslationLLMConfig } from '../bridge/mirrors';
import {
  isMaskedKey,
  normaliseProvider,
  normaliseProviderLight,
  normaliseSpeakerEntry,
  normaliseTranslationEntry,
  providerErrorText,
  speakerPayload,
  translationCompleteness,
  translationPayload,
  voicePayload,
} from './providers';
import { SpeakerRecognitionConfig, VoiceCloneProviderConfig } from '../bridge/mirrors';
import { PROVIDER_API_BASES } from './settings';

const llm = (o: Partial<TranslationLLMConfig>) => TranslationLLMConfig.createFrom(o);

describe('provider names', () => {
  it.each([
    [' Doubao ', 'volcano', 'volcano'],
    ['QWEN', 'aliyun', 'aliyun'],
    ['moonshot', 'kimi', 'moonshot'],
    ['DeepSeek', 'deepseek', 'deepseek'],
    ['', '', ''],
  ])('%s → %s (light: %s)', (name, full, light) => {
    expect(normaliseProvider(name)).toBe(full);
    expect(normaliseProviderLight(name)).toBe(light);
  });
});

describe('translation completeness', () => {
  it.each([
    [null, '请选择并配置大模型服务商'],
    [llm({ provider: '' , api_key: 'k' }), '请选择并配置大模型服务商'],
    [llm({ provider: 'deepseek', api_key: '  ' }), '请填写 API Key'],
    [llm({ provider: 'doubao', api_key: 'k' }), '请填写豆包模型名称（model_name）'],
    [llm({ provider: 'volcano', api_key: 'k', endpoint_id: 'ep-1' }), ''],
    [llm({ provider: 'tencent', api_key: 'k', model_name: 'm' }), '请填写腾讯 OpenAI 兼容服务地址'],
    [llm({ provider: 'tencent', api_key: 'k', api_base: 'https://x' }), '请填写模型名称'],
    [llm({ provider: 'deepseek', api_key: '***abcd' }), ''],
  ])('%o → %s', (entry, text) => {
    expect(translationCompleteness(entry)).toBe(text);
  });

  it('masked keys count as present', () => {
    expect(isMaskedKey('****')).toBe(true);
    expect(isMaskedKey('***wxyz')).toBe(true);
    expect(isMaskedKey('***密钥末尾')).toBe(true);
    expect(isMaskedKey('sk-abc')).toBe(false);
  });
});

describe('loaded entries', () => {
  it('a stored doubao entry is listed under volcano with the default address and its endpoint as model', () => {
    const e = normaliseTranslationEntry(llm({ provider: 'doubao', api_key: '***abcd', endpoint_id: ' ep-7 ' }));
    expect(e.provider).toBe('volcano');
    expect(e.api_base).toBe(PROVIDER_API_BASES.volcano);
    expect(e.model_name).toBe('ep-7');
  });

  it('a translation entry without model name gets the default of its provider; a kept model name is trimmed', () => {
    expect(normaliseTranslationEntry(llm({ provider: 'qwen' })).model_name).toBe('qwen3.8-flash');
    expect(normaliseTranslationEntry(llm({ provider: 'kimi', model_name: ' k2 ' })).model_name).toBe('k2');
    expect(normaliseTranslationEntry(llm({ provider: 'other' })).api_base).toBe('');
  });

  it('a volcano speaker entry gets bigmodel', () => {
    expect(normaliseSpeakerEntry(SpeakerRecognitionConfig.createFrom({ provider: 'Volcano' })).model_name).toBe('bigmodel');
    expect(normaliseSpeakerEntry(SpeakerRecognitionConfig.createFrom({ provider: 'aliyun' })).model_name).toBeUndefined();
  });
});

describe('what a kind sends', () => {
  it('speaker recognition sends only volcano, with a key, and bigmodel by default', () => {
    expect(speakerPayload(SpeakerRecognitionConfig.createFrom({ provider: 'aliyun', api_key: 'k' }))).toBeNull();
    expect(() => speakerPayload(SpeakerRecognitionConfig.createFrom({ provider: 'volcano' }))).toThrow();
    expect(speakerPayload(SpeakerRecognitionConfig.createFrom({ provider: 'volcano', api_key: ' k ' }))).toEqual({
      api_key: 'k',
      model_name: 'bigmodel',
    });
  });

  it('translation sends the trimmed fields and refuses an incomplete entry', () => {
    expect(translationPayload(null)).toBeNull();
    expect(translationPayload(llm({ provider: 'deepseek', api_key: '***abcd', api_base: ' ', model_name: ' deepseek-flash ' }))).toEqual({
      api_key: '***abcd',
      model_name: 'deepseek-flash',
    });
    let refused: unknown;
    try {
      translationPayload(llm({ provider: 'deepseek' }));
    } catch (e) {
      refused = e;
    }
    expect(refused).toBe('请填写 API Key');
  });

  it('voice clone needs choices, a provider and a key', () => {
    const v = VoiceCloneProviderConfig.createFrom({ provider: 'x', api_key: 'k' });
    expect(voicePayload(v, false)).toBeNull();
    expect(voicePayload(v, true)).toEqual({ api_key: 'k' });
    expect(() => voicePayload(VoiceCloneProviderConfig.createFrom({ provider: 'x' }), true)).toThrow();
  });
});

describe('provider failure text', () => {
  it.each([
    ['API Error: {"error": {"code": 401, "message": "invalid api key"}, "message": "outer"}', 'invalid api key'],
    ["upstream error: {'message': 'quota exceeded'}", 'quota exceeded'],
    ['plain failure', 'plain failure'],
  ])('%s', (text, expected) => {
    expect(providerErrorText(text)).toBe(expected);
  });
});
