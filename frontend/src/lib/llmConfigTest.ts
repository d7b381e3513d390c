// Whether the local AI server can reach a translation LLM: the server answers and one translation-LLM
// entry names a provider and a model and has complete settings.
import { CheckAIServiceReady, GetAIServiceConfigList } from '../bridge';
import { defaultModelName, translationCompleteness } from './providers';

export const LLM_SERVER_DOWN_TEXT = '视频智能翻译服务未启动，请先在功能中心启动翻译服务。';

export async function testTranslationLLMConfig(): Promise<boolean> {
  let ready = false;
  try {
    ready = (await CheckAIServiceReady()) === true;
  } catch {
    ready = false;
  }
  if (!ready) throw new Error(LLM_SERVER_DOWN_TEXT);
  const body = await GetAIServiceConfigList();
  return (body.translation_llm ?? []).some((e) => {
    const model = [e.model_name, e.id, e.endpoint_id].find((v) => !!v && v.trim()) ?? defaultModelName(e.provider);
    return !!e.provider?.trim() && !!model && translationCompleteness(e) === '';
  });
}
