// The local AI server: making sure it runs before local metadata is asked for, and the catalogue
// queries that need it (languages with their Chinese names, voice-clone models with their names).
import { z } from 'zod';
import { CheckAIServiceReady, GetCloneModelsByLang, GetSupportedLanguages, LaunchAIServer } from '../../bridge';
import { LANGUAGE_NAMES } from '../../lib/languageNames';
import { modelDisplayName } from '../../screens/dubbing/dubbingLogic';
import { WorkflowAbortError, sleep } from '../workflows/wait';
import { defineTool, textResult, withJSON } from './common';

export const AI_SERVER_POLL_MS = 2_000;
export const AI_SERVER_READY_LIMIT_MS = 180_000;

export interface AIServerState {
  ready: true;
  started: boolean;
}

async function isReady(): Promise<boolean> {
  try {
    return (await CheckAIServiceReady()) === true;
  } catch {
    // A failed readiness question means "not ready"; the launch below says why when it fails.
    return false;
  }
}

function abortable<T>(promise: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return promise;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(new WorkflowAbortError());
    if (signal.aborted) return onAbort();
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// Ready at once, or launched and then polled every 2 s for up to 3 minutes. The abort signal ends
// the wait with an abort error.
export async function ensureLocalAIServer(signal?: AbortSignal): Promise<AIServerState> {
  signal?.throwIfAborted();
  if (await isReady()) return { ready: true, started: false };
  signal?.throwIfAborted();
  // The launch itself waits for the server in the application; a pause must not wait for it.
  if (!(await abortable(LaunchAIServer(), signal))) throw new Error('本地 AI 服务未能启动');
  const deadline = Date.now() + AI_SERVER_READY_LIMIT_MS;
  for (;;) {
    signal?.throwIfAborted();
    await sleep(AI_SERVER_POLL_MS, signal);
    if (await isReady()) return { ready: true, started: true };
    if (Date.now() >= deadline) throw new Error('本地 AI 服务已启动，但 3 分钟内未就绪，请检查服务日志');
  }
}

// The interface's Chinese name for a language code, else the server's own name, else the code.
export function chineseLanguageName(code: string, ownName?: string): string {
  const c = (code ?? '').trim();
  return LANGUAGE_NAMES[c] || LANGUAGE_NAMES[c.toLowerCase()] || (ownName ?? '').trim() || c;
}

export const getSupportedLanguagesTool = defineTool({
  name: 'get_supported_languages',
  label: 'Get supported languages',
  description:
    'List the languages the local AI server supports for voice cloning ("clone", the dubbing target languages) or speech recognition ("recognition", the video source languages). Starts the local AI server first when needed. Show the Chinese names to the user, pass only the codes in tool arguments, and choose targets the dubbing model supports. Never guess how many languages are supported.',
  schema: z.object({
    modelType: z.enum(['clone', 'recognition']).describe('clone for dubbing targets, recognition for sources'),
  }),
  run: async ({ modelType }, { signal }) => {
    await ensureLocalAIServer(signal);
    const languages = (await GetSupportedLanguages(modelType)).map((l) => ({
      code: l.code,
      name: chineseLanguageName(l.code, l.name),
    }));
    const names = languages.map((l) => l.name).join('、');
    return withJSON(
      `支持的语种（${languages.length} 个）：${names}。向用户展示时请使用这些中文名称，调用工具时只传语种代码（code），并且所选目标语种必须是配音模型支持的语种。`,
      languages,
    );
  },
});

// GetCloneModelsByLang gives model ids per language; tolerate records with an id as well.
function modelIds(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((m) =>
      typeof m === 'string' ? m : m && typeof m === 'object' ? String((m as { id?: unknown }).id ?? '') : '',
    )
    .filter((id) => id !== '');
}

export const getCloneModelsByLangTool = defineTool({
  name: 'get_clone_models_by_lang',
  label: 'Get clone models by language',
  description:
    'List the voice-clone (dubbing) models available for each target language, with the display name of every model id. Starts the local AI server first when needed. Show models to the user by their display names (such as Tarvio·Orsen) and pass only the ids (such as qk-v01) in tool arguments.',
  schema: z.object({}),
  run: async (_args, { signal }) => {
    await ensureLocalAIServer(signal);
    const byLang = (await GetCloneModelsByLang()) ?? {};
    const models: Record<string, string[]> = {};
    const modelNames: Record<string, string> = {};
    for (const [lang, list] of Object.entries(byLang)) {
      models[lang] = modelIds(list);
      for (const id of models[lang]) modelNames[id] = modelDisplayName(id);
    }
    return withJSON(
      'Dubbing models per target language. Show each model to the user by its display name from modelNames, never by its id; pass the id (the key of modelNames) in tool arguments.',
      { models, modelNames },
    );
  },
});

export const getAIServerStatusTool = defineTool({
  name: 'get_ai_server_status',
  label: 'Get AI server status',
  description:
    'Make sure the local AI server runs: answers at once when it is ready, otherwise starts it and waits up to 3 minutes. Call this before any local AI metadata query or workflow.',
  schema: z.object({}),
  run: async (_args, { signal }) => {
    const state = await ensureLocalAIServer(signal);
    return textResult(state.started ? 'AI server started automatically and is ready.' : 'AI server is ready.', {
      ready: state.ready,
      started: state.started,
    });
  },
});
