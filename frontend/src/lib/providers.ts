// Provider names, defaults and the checks that decide whether a provider entry is usable.
import {
  SpeakerRecognitionConfig,
  TranslationLLMConfig,
  VoiceCloneProviderConfig,
  type ProviderInfo,
} from '../bridge/mirrors';
import { PROVIDER_API_BASES } from './settings';

export const DEFAULT_MODEL_NAMES: Record<string, string> = {
  volcano: 'doubao-seed-2-0-mini-260428',
  aliyun: 'qwen3.8-flash',
  deepseek: 'deepseek-flash',
  kimi: 'moonshot-v1-8k',
  tencent: 'default',
};

export function normaliseProvider(name: string | undefined | null): string {
  const n = (name ?? '').trim().toLowerCase();
  if (n === 'doubao') return 'volcano';
  if (n === 'qwen') return 'aliyun';
  if (n === 'moonshot') return 'kimi';
  return n;
}

// The pre-translation check's lighter form: "moonshot" keeps its name.
export function normaliseProviderLight(name: string | undefined | null): string {
  const n = (name ?? '').trim().toLowerCase();
  if (n === 'doubao') return 'volcano';
  if (n === 'qwen') return 'aliyun';
  return n;
}

export const defaultApiBase = (provider: string): string => PROVIDER_API_BASES[normaliseProvider(provider)] ?? '';
export const defaultModelName = (provider: string): string => DEFAULT_MODEL_NAMES[normaliseProvider(provider)] ?? '';

const blank = (v: string | undefined | null) => !v || !v.trim();

// Empty when the translation-LLM entry is complete, else what is missing.
export function translationCompleteness(entry: TranslationLLMConfig | null | undefined): string {
  if (!entry || blank(entry.provider)) return '请选择并配置大模型服务商';
  if (blank(entry.api_key)) return '请填写 API Key';
  const provider = normaliseProvider(entry.provider);
  if (provider === 'volcano' && [entry.model_name, entry.id, entry.endpoint_id, entry.app_id].every(blank)) {
    return '请填写豆包模型名称（model_name）';
  }
  if (provider === 'tencent' && blank(entry.api_base)) return '请填写腾讯 OpenAI 兼容服务地址';
  if (provider === 'tencent' && blank(entry.model_name)) return '请填写模型名称';
  return '';
}

export function isMaskedKey(key: string | undefined): boolean {
  return !!key && (key === '****' || /^\*\*\*.{4}$/u.test(key));
}

export function speakerIncomplete(entry: SpeakerRecognitionConfig): boolean {
  if (normaliseProvider(entry.provider) === 'volcano') return blank(entry.api_key);
  return blank(entry.api_key) && blank(entry.access_key);
}

export const translationIncomplete = (entry: TranslationLLMConfig): boolean => translationCompleteness(entry) !== '';
export const voiceCloneIncomplete = (entry: VoiceCloneProviderConfig): boolean => blank(entry.api_key);

// Loaded entries, normalised the way the dialog edits them.
export function normaliseSpeakerEntry(entry: SpeakerRecognitionConfig): SpeakerRecognitionConfig {
  const provider = normaliseProvider(entry.provider);
  const next = SpeakerRecognitionConfig.createFrom({ ...entry, provider });
  if (provider === 'volcano' && blank(next.model_name)) next.model_name = 'bigmodel';
  return next;
}

export function normaliseTranslationEntry(entry: TranslationLLMConfig): TranslationLLMConfig {
  const provider = normaliseProvider(entry.provider);
  const next = TranslationLLMConfig.createFrom({ ...entry, provider });
  if (blank(next.api_base)) next.api_base = defaultApiBase(provider);
  let model = (next.model_name ?? '').trim();
  if (!model && provider === 'volcano') {
    model = [next.id, next.endpoint_id, next.app_id].map((v) => (v ?? '').trim()).find((v) => v) ?? '';
  }
  next.model_name = model || defaultModelName(provider);
  return next;
}

export function normaliseVoiceEntry(entry: VoiceCloneProviderConfig): VoiceCloneProviderConfig {
  return VoiceCloneProviderConfig.createFrom({ ...entry, provider: normaliseProvider(entry.provider) });
}

// New entries when the user picks a provider that has none yet.
export function newSpeakerEntry(provider: string): SpeakerRecognitionConfig {
  const e = SpeakerRecognitionConfig.createFrom({ provider });
  if (normaliseProvider(provider) === 'volcano') e.model_name = 'bigmodel';
  return e;
}

export function newTranslationEntry(provider: string): TranslationLLMConfig {
  return TranslationLLMConfig.createFrom({
    provider,
    api_base: defaultApiBase(provider),
    model_name: defaultModelName(provider),
  });
}

export function newVoiceEntry(provider: string): VoiceCloneProviderConfig {
  return VoiceCloneProviderConfig.createFrom({ provider });
}

export const isNotYetOffered = (p: ProviderInfo): boolean => (p.description_zh ?? '').includes('暂未接入');

// What the kinds send to the server: null when there is nothing to send; throws the refusal text.
function trimmedSettings(values: Record<string, string | undefined>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(values)) {
    const t = (v ?? '').trim();
    if (t) out[k] = t;
  }
  return out;
}

export function speakerPayload(entry: SpeakerRecognitionConfig | null): Record<string, string> | null {
  if (!entry || normaliseProvider(entry.provider) !== 'volcano') return null;
  if (blank(entry.api_key)) throw '火山引擎说话人识别需要填写 API Key';
  return trimmedSettings({ api_key: entry.api_key, model_name: (entry.model_name ?? '').trim() || 'bigmodel' });
}

export function translationPayload(entry: TranslationLLMConfig | null): Record<string, string> | null {
  if (!entry || blank(entry.provider)) return null;
  const missing = translationCompleteness(entry);
  if (missing) throw missing;
  return trimmedSettings({ api_key: entry.api_key, api_base: entry.api_base, model_name: entry.model_name });
}

export function voicePayload(entry: VoiceCloneProviderConfig | null, hasChoices: boolean): Record<string, string> | null {
  if (!hasChoices || !entry || blank(entry.provider)) return null;
  if (blank(entry.api_key)) throw '声音克隆需要填写 API Key';
  return trimmedSettings({ api_key: entry.api_key, api_base: entry.api_base });
}

// The readable part of a provider failure: the message of an error object, else the first
// quoted message, else the whole text.
export function providerErrorText(failure: unknown): string {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String(failure ?? '');
  const quoted = `(?:"([^"]*)"|'([^']*)')`;
  const inError = new RegExp(`error["']?\\s*:\\s*\\{[\\s\\S]*?message["']?\\s*:\\s*${quoted}`).exec(text);
  if (inError) return inError[1] ?? inError[2] ?? '';
  const first = new RegExp(`message["']?\\s*:\\s*${quoted}`).exec(text);
  if (first) return first[1] ?? first[2] ?? '';
  return text;
}
