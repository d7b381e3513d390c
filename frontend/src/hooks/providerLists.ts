// The shared list hooks through which the task screens fill their language, speech-recognition
// provider, translation model and dubbing model pickers. Each keeps the last reply for its key; a
// reply for an older key is ignored.
import { useEffect, useRef, useState } from 'react';
import {
  GetAIServiceConfigList,
  GetConfigProviders,
  GetConfigProvidersByLanguage,
  GetModelsForMode,
  GetRemoteASRProviders,
  GetSupportedLanguageCapabilities,
  GetSupportedLanguagesForMode,
  GetTranslationTaskModels,
} from '../bridge';
import { errorText } from '../bridge/runtime';
import type { Language, Model, ProviderInfo, TranslationModelChoice } from '../bridge/mirrors';
import { useProviderDialogStore } from '../stores/providerDialogStore';

export interface Loaded<T> {
  data: T | null;
  loading: boolean;
  error: string;
}

export function useKeyedLoad<T>(key: string, loader: () => Promise<T>, failure: (e: unknown) => string, enabled = true): Loaded<T> {
  const [state, setState] = useState<Loaded<T>>({ data: null, loading: false, error: '' });
  const current = useRef('');
  const loaderRef = useRef(loader);
  loaderRef.current = loader;
  const failureRef = useRef(failure);
  failureRef.current = failure;

  useEffect(() => {
    if (!enabled) return;
    current.current = key;
    setState((s) => ({ ...s, loading: true, error: '' }));
    loaderRef.current().then(
      (data) => {
        if (current.current === key) setState({ data, loading: false, error: '' });
      },
      (e) => {
        if (current.current === key) setState({ data: null, loading: false, error: failureRef.current(e) });
      },
    );
  }, [key, enabled]);

  return state;
}

// ---- languages ----

export interface LanguageLists {
  sources: Language[];
  targets: Language[];
  available: string[] | null;
}

export function loadLanguagesForMode(mode: string): Promise<LanguageLists> {
  return Promise.all([
    GetSupportedLanguagesForMode('recognition', mode),
    GetSupportedLanguagesForMode('clone', mode),
    mode === 'local' ? GetSupportedLanguageCapabilities('recognition') : Promise.resolve(null),
  ]).then(([sources, targets, caps]) => ({ sources, targets, available: caps ? caps.available : null }));
}

// `enabled` going from false to true loads again (a dialog asks afresh each time it opens).
export const useLanguagesForMode = (mode: string, enabled = true) =>
  useKeyedLoad(
    `langs:${mode}`,
    () => loadLanguagesForMode(mode),
    () => '语种加载失败，请检查翻译服务后重试',
    enabled,
  );

// ---- speech-recognition providers ----

const ASR_ALIASES: Record<string, string> = { volcengine: 'volcano', bytedance: 'volcano', qwenasr: 'qk-a01', qwen_asr: 'qk-a01' };
const asrId = (id: string) => ASR_ALIASES[id.trim().toLowerCase()] ?? id.trim().toLowerCase();

export async function loadASRProviders(mode: string, sourceLang: string): Promise<ProviderInfo[]> {
  if (mode === 'remote') return GetRemoteASRProviders();
  const [choices, body] = await Promise.all([
    sourceLang ? GetConfigProvidersByLanguage(sourceLang) : GetConfigProviders('speaker-recognition'),
    GetAIServiceConfigList(),
  ]);
  const volcanoKey = body.speaker_recognition.some((e) => asrId(e.provider) === 'volcano' && (e.api_key ?? '').trim() !== '');
  return choices.filter((p) => {
    const id = asrId(p.id);
    return id === 'qk-a01' || (id === 'volcano' && volcanoKey);
  });
}

// The providers are read from the translation service's provider settings.
export const ASR_LOAD_FAILED = '说话人识别配置读取失败，请检查翻译服务与服务商配置后重试';

export function useASRProviders(mode: string, sourceLang: string, enabled = true) {
  const revision = useProviderDialogStore((s) => s.revision);
  return useKeyedLoad(
    `asr:${mode}:${sourceLang}:${revision}`,
    () => loadASRProviders(mode, sourceLang),
    () => ASR_LOAD_FAILED,
    enabled,
  );
}

// ---- translation models ----

export function useTranslationModelChoices() {
  const revision = useProviderDialogStore((s) => s.revision);
  return useKeyedLoad<TranslationModelChoice[]>(
    `translation-models:${revision}`,
    () => GetTranslationTaskModels(),
    () => '翻译模型加载失败，请检查大模型翻译配置',
  );
}

// ---- dubbing models ----

// The models of the first list (each id once) that every list contains.
export function commonModels(lists: Model[][]): Model[] {
  if (lists.length === 0) return [];
  const seen = new Set<string>();
  const out: Model[] = [];
  for (const m of lists[0]) {
    if (seen.has(m.id)) continue;
    if (lists.every((l) => l.some((x) => x.id === m.id))) {
      seen.add(m.id);
      out.push(m);
    }
  }
  return out;
}

export async function loadDubbingModels(langs: string[], mode: string, limitToAvailable: boolean): Promise<Model[]> {
  const lists = await Promise.all(langs.map((lang) => GetModelsForMode(lang, mode)));
  let models = commonModels(lists);
  if (limitToAvailable && mode === 'local') {
    const caps = await GetSupportedLanguageCapabilities('clone');
    const available = new Set(caps.available ?? []);
    models = models.filter((m) => available.has(m.id));
  }
  return models;
}

export function useDubbingModels(langs: string[], mode: string) {
  return useKeyedLoad(
    `dub:${mode}:${langs.join(',')}`,
    () => loadDubbingModels(langs, mode, true),
    () => '配音模型加载失败，请检查翻译服务',
    langs.length > 0,
  );
}

export function useDubbingModelsUnlimited(langs: string[], mode: string) {
  return useKeyedLoad(
    `dub-all:${mode}:${langs.join(',')}`,
    () => loadDubbingModels(langs, mode, false),
    (e) => `配音模型加载失败，请确认服务正常后重试：${errorText(e)}`,
    langs.length > 0,
  );
}
