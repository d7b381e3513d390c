// State and rules of the provider settings: loading the masked configuration from the local AI
// server, editing one entry per kind, and validating a kind (which makes the server store it).
import { useCallback, useEffect, useRef, useState } from 'react';
import { GetAIServiceConfigList, GetConfigProviders, ValidateProviderConfig } from '../../bridge';
import {
  ProviderInfo,
  SpeakerRecognitionConfig,
  TranslationLLMConfig,
  VoiceCloneProviderConfig,
} from '../../bridge/mirrors';
import {
  isNotYetOffered,
  newSpeakerEntry,
  newTranslationEntry,
  newVoiceEntry,
  normaliseProvider,
  normaliseSpeakerEntry,
  normaliseTranslationEntry,
  normaliseVoiceEntry,
  providerErrorText,
  speakerIncomplete,
  speakerPayload,
  translationIncomplete,
  translationPayload,
  voiceCloneIncomplete,
  voicePayload,
} from '../../lib/providers';
import { useProviderDialogStore } from '../../stores/providerDialogStore';

export type Kind = 'speaker' | 'translation' | 'voice';

export const KIND_NAMES: Record<Kind, string> = {
  speaker: 'speaker_recognition',
  translation: 'translation_llm',
  voice: 'voice_clone',
};

export const LIST_KINDS: Record<Kind, string> = {
  speaker: 'speaker-recognition',
  translation: 'translation',
  voice: 'voice-clone',
};

export const KINDS: Kind[] = ['speaker', 'translation', 'voice'];

export type Entry = SpeakerRecognitionConfig | TranslationLLMConfig | VoiceCloneProviderConfig;

export interface StatusLine {
  ok: boolean;
  text: string;
}

type PerKind<T> = Record<Kind, T>;

const perKind = <T,>(make: () => T): PerKind<T> => ({ speaker: make(), translation: make(), voice: make() });

// The choices a kind offers: speaker recognition only "volcano" and "aliyun"; the other kinds
// every provider that is offered at all.
export function kindChoices(kind: Kind, providers: ProviderInfo[]): ProviderInfo[] {
  if (kind === 'speaker') return providers.filter((p) => ['volcano', 'aliyun'].includes(normaliseProvider(p.id)));
  return providers.filter((p) => !isNotYetOffered(p));
}

function newEntry(kind: Kind, provider: string): Entry {
  if (kind === 'speaker') return newSpeakerEntry(provider);
  if (kind === 'translation') return newTranslationEntry(provider);
  return newVoiceEntry(provider);
}

function cloneEntry(kind: Kind, entry: Entry): Entry {
  if (kind === 'speaker') return SpeakerRecognitionConfig.createFrom(entry);
  if (kind === 'translation') return TranslationLLMConfig.createFrom(entry);
  return VoiceCloneProviderConfig.createFrom(entry);
}

function isIncomplete(kind: Kind, entry: Entry): boolean {
  if (kind === 'speaker') return speakerIncomplete(entry as SpeakerRecognitionConfig);
  if (kind === 'translation') return translationIncomplete(entry as TranslationLLMConfig);
  return voiceCloneIncomplete(entry as VoiceCloneProviderConfig);
}

export interface ProviderSettings {
  loading: boolean;
  readFailed: boolean;
  topError: string;
  setTopError: (text: string) => void;
  providers: PerKind<ProviderInfo[]>;
  edited: PerKind<Entry | null>;
  configured: PerKind<Set<string>>;
  incomplete: PerKind<Set<string>>;
  status: PerKind<StatusLine | null>;
  validating: PerKind<boolean>;
  anyValidating: boolean;
  reload: () => void;
  clearStatus: () => void;
  dropLoaded: () => void;
  chooseProvider: (kind: Kind, provider: string) => void;
  editField: (kind: Kind, field: string, value: string) => void;
  validateAndSave: (kind: Kind, strict: boolean) => Promise<void>;
}

export function useProviderSettings(opts: {
  active: boolean; // the dialog is open and the server answers
  ready: boolean | undefined;
  requestedProvider: string;
  providersOnly: boolean;
}): ProviderSettings {
  const { active, ready, requestedProvider, providersOnly } = opts;
  const [loading, setLoading] = useState(false);
  const [readFailed, setReadFailed] = useState(false);
  const [topError, setTopError] = useState('');
  const [providers, setProviders] = useState<PerKind<ProviderInfo[]>>(() => perKind(() => []));
  const [edited, setEdited] = useState<PerKind<Entry | null>>(() => perKind(() => null));
  const [maps, setMaps] = useState<PerKind<Record<string, Entry>>>(() => perKind(() => ({})));
  const [configured, setConfigured] = useState<PerKind<Set<string>>>(() => perKind(() => new Set()));
  const [incomplete, setIncomplete] = useState<PerKind<Set<string>>>(() => perKind(() => new Set()));
  const [status, setStatus] = useState<PerKind<StatusLine | null>>(() => perKind(() => null));
  const [validating, setValidating] = useState<PerKind<boolean>>(() => perKind(() => false));
  const loadCounter = useRef(0);
  const providersRef = useRef(providers);
  providersRef.current = providers;
  const editedRef = useRef(edited);
  editedRef.current = edited;
  const mapsRef = useRef(maps);
  mapsRef.current = maps;
  const readyRef = useRef(ready);
  readyRef.current = ready;

  const dropLoaded = useCallback(() => {
    loadCounter.current += 1;
    setLoading(false);
    setEdited(perKind(() => null));
    setMaps(perKind(() => ({})));
  }, []);

  const load = useCallback(async () => {
    const ticket = ++loadCounter.current;
    setLoading(true);
    setReadFailed(false);
    setTopError('');
    setEdited(perKind(() => null));
    setMaps(perKind(() => ({})));
    try {
      const [body, speakerList, translationList, voiceList] = await Promise.all([
        GetAIServiceConfigList(),
        GetConfigProviders(LIST_KINDS.speaker),
        GetConfigProviders(LIST_KINDS.translation),
        GetConfigProviders(LIST_KINDS.voice),
      ]);
      if (ticket !== loadCounter.current) return;
      const lists: PerKind<ProviderInfo[]> = { speaker: speakerList, translation: translationList, voice: voiceList };
      const loaded: PerKind<Entry[]> = {
        speaker: body.speaker_recognition.map(normaliseSpeakerEntry),
        translation: body.translation_llm.map(normaliseTranslationEntry),
        voice: body.voice_clone.map(normaliseVoiceEntry),
      };
      const nextMaps = perKind<Record<string, Entry>>(() => ({}));
      const nextConfigured = perKind(() => new Set<string>());
      const nextIncomplete = perKind(() => new Set<string>());
      for (const kind of KINDS) {
        for (const entry of loaded[kind]) {
          const key = normaliseProvider(entry.provider);
          if (!(key in nextMaps[kind])) nextMaps[kind][key] = entry;
          nextConfigured[kind].add(key);
          if (isIncomplete(kind, entry)) nextIncomplete[kind].add(key);
        }
      }

      const offeredSpeaker = (provider: string) =>
        speakerList.some((p) => normaliseProvider(p.id) === normaliseProvider(provider) && !isNotYetOffered(p));
      const speaker =
        loaded.speaker.find((e) => !['qk-a01', 'qwenasr'].includes(e.provider) && offeredSpeaker(e.provider)) ?? null;

      let translation: Entry | null = loaded.translation[0] ?? null;
      const wanted = normaliseProvider(requestedProvider);
      if (wanted) {
        const listed = translationList.find((p) => normaliseProvider(p.id) === wanted);
        if (listed) translation = nextMaps.translation[wanted] ?? newTranslationEntry(listed.id);
      }
      const voice = loaded.voice[0] ?? null;

      setProviders(lists);
      setMaps(nextMaps);
      setConfigured(nextConfigured);
      setIncomplete(nextIncomplete);
      setEdited({
        speaker: speaker ? cloneEntry('speaker', speaker) : null,
        translation: translation ? cloneEntry('translation', translation) : null,
        voice: voice ? cloneEntry('voice', voice) : null,
      });
    } catch (e) {
      if (ticket !== loadCounter.current) return;
      setReadFailed(true);
      setTopError(providerErrorText(e) || '加载配置失败');
    } finally {
      if (ticket === loadCounter.current) setLoading(false);
    }
  }, [requestedProvider]);

  useEffect(() => {
    if (active) void load();
    else dropLoaded();
  }, [active, load, dropLoaded, providersOnly]);

  const clearStatus = useCallback(() => setStatus(perKind(() => null)), []);

  const chooseProvider = useCallback((kind: Kind, provider: string) => {
    setStatus((s) => ({ ...s, [kind]: null }));
    if (!provider) {
      setEdited((e) => ({ ...e, [kind]: null }));
      return;
    }
    const key = normaliseProvider(provider);
    const stored = mapsRef.current[kind][key];
    const entry = stored ?? newEntry(kind, provider);
    if (!stored) setMaps((m) => ({ ...m, [kind]: { ...m[kind], [key]: entry } }));
    setEdited((e) => ({ ...e, [kind]: cloneEntry(kind, entry) }));
  }, []);

  const editField = useCallback((kind: Kind, field: string, value: string) => {
    const current = editedRef.current[kind];
    if (!current) return;
    const next = cloneEntry(kind, current);
    (next as unknown as Record<string, string>)[field] = value;
    setEdited((e) => ({ ...e, [kind]: next }));
    setMaps((m) => ({ ...m, [kind]: { ...m[kind], [normaliseProvider(next.provider)]: next } }));
  }, []);

  const validateAndSave = useCallback(async (kind: Kind, strict: boolean) => {
    if (readyRef.current !== true) {
      if (!strict) return;
      const text = '翻译服务未启动，请先启动翻译服务';
      setStatus((s) => ({ ...s, [kind]: { ok: false, text } }));
      throw text;
    }
    setTopError('');
    setStatus((s) => ({ ...s, [kind]: null }));
    setValidating((v) => ({ ...v, [kind]: true }));
    try {
      const entry = editedRef.current[kind];
      const choices = kindChoices(kind, providersRef.current[kind]);
      const settings =
        kind === 'speaker'
          ? speakerPayload(entry as SpeakerRecognitionConfig | null)
          : kind === 'translation'
            ? translationPayload(entry as TranslationLLMConfig | null)
            : voicePayload(entry as VoiceCloneProviderConfig | null, choices.length > 0);
      if (!settings || !entry) {
        if (!strict) return;
        throw '请先选择服务商';
      }
      const provider = entry.provider.trim();
      const reply = await ValidateProviderConfig(KIND_NAMES[kind], provider, settings);
      if (!reply.valid) throw reply.message || '校验失败';
      const key = normaliseProvider(provider);
      setConfigured((c) => ({ ...c, [kind]: new Set(c[kind]).add(key) }));
      setIncomplete((c) => {
        const next = new Set(c[kind]);
        next.delete(key);
        return { ...c, [kind]: next };
      });
      useProviderDialogStore.getState().configured();
      setStatus((s) => ({ ...s, [kind]: { ok: true, text: '校验通过，配置已保存' } }));
    } catch (e) {
      setStatus((s) => ({ ...s, [kind]: { ok: false, text: providerErrorText(e) || '校验保存失败' } }));
      throw e;
    } finally {
      setValidating((v) => ({ ...v, [kind]: false }));
    }
  }, []);

  return {
    loading,
    readFailed,
    topError,
    setTopError,
    providers,
    edited,
    configured,
    incomplete,
    status,
    validating,
    anyValidating: validating.speaker || validating.translation || validating.voice,
    reload: () => void load(),
    clearStatus,
    dropLoaded,
    chooseProvider,
    editField,
    validateAndSave,
  };
}
