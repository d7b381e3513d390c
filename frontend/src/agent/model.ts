// Which model the agent talks to and through which address: the translation-LLM settings of the
// local AI server (keys masked; the proxy adds the real one) and the loopback proxy's port.
import { CheckAIServiceReady, GetAIServiceConfigList } from '../bridge';
import { GetAgentProxyPort } from '../bridge/agentMethods';
import type { TranslationLLMConfig } from '../bridge/mirrors';
import { translationCompleteness } from '../lib/providers';

export const SERVER_DOWN_TEXT = '视频智能翻译服务未启动，请先在功能中心启动翻译服务。';
export const NOT_CONFIGURED_TEXT = '大模型翻译未配置：请在全局设置的“AI 服务商配置 → 大模型翻译”中完成配置';
export const PROXY_DOWN_TEXT = '智能任务代理未启动，请重启客户端后重试';

// The model a provider's entry gets when it names none.
export const AGENT_DEFAULT_MODELS: Readonly<Record<string, string>> = {
  deepseek: 'deepseek-flash',
  kimi: 'moonshot-v1-8k',
  aliyun: 'qwen-plus',
  qwen: 'qwen-plus',
  volcano: 'doubao-seed-1-6-flash',
  doubao: 'doubao-seed-1-6-flash',
};

export interface AgentModelChoice {
  provider: string;
  model: string;
  configured: boolean;
}

const trimmed = (v: string | undefined | null) => (v ?? '').trim();

export function entryModel(entry: TranslationLLMConfig): string {
  const named = [entry.model_name, entry.id, entry.endpoint_id, entry.app_id].map(trimmed).find((v) => v);
  return named ?? AGENT_DEFAULT_MODELS[trimmed(entry.provider).toLowerCase()] ?? '';
}

// The first entry with a provider and a model that passes the settings page's check, else the first.
export function chooseModel(entries: readonly TranslationLLMConfig[]): AgentModelChoice {
  const usable = (e: TranslationLLMConfig) =>
    trimmed(e.provider) !== '' && entryModel(e) !== '' && translationCompleteness(e) === '';
  const entry = entries.find(usable) ?? entries[0];
  if (!entry) return { provider: '', model: '', configured: false };
  const provider = trimmed(entry.provider).toLowerCase();
  const model = entryModel(entry);
  return { provider, model, configured: usable(entry) };
}

// Throws the text the user sees when the agent cannot run.
export async function resolveModel(): Promise<AgentModelChoice> {
  let ready = false;
  try {
    ready = (await CheckAIServiceReady()) === true;
  } catch {
    ready = false;
  }
  if (!ready) throw new Error(SERVER_DOWN_TEXT);
  const config = await GetAIServiceConfigList();
  const choice = chooseModel(config.translation_llm ?? []);
  if (!choice.configured) throw new Error(NOT_CONFIGURED_TEXT);
  return choice;
}

let proxyPort = 0;

// The proxy's address; the port is remembered once it was positive.
export async function proxyBaseUrl(): Promise<string> {
  if (proxyPort <= 0) {
    const port = await GetAgentProxyPort();
    if (!(typeof port === 'number' && port > 0)) throw new Error(PROXY_DOWN_TEXT);
    proxyPort = port;
  }
  return `http://localhost:${proxyPort}/agent/llm`;
}

export function forgetProxyPort(): void {
  proxyPort = 0;
}

export interface ModelDescriptor {
  id: string;
  name: string;
  api: 'openai-completions';
  provider: string;
  baseUrl: string;
  reasoning: boolean;
  input: 'text'[];
  cost: { input: number; output: number; cacheRead: number; cacheWrite: number };
  contextWindow: number;
  maxTokens: number;
}

export function modelDescriptor(choice: AgentModelChoice, baseUrl: string): ModelDescriptor {
  return {
    id: choice.model,
    name: choice.model,
    api: 'openai-completions',
    provider: choice.provider || 'openai',
    baseUrl,
    reasoning: false,
    input: ['text'],
    cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
    contextWindow: 128000,
    maxTokens: 16384,
  };
}
