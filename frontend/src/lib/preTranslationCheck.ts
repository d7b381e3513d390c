// Run by the task screens before a translation starts: true when it may start; otherwise the
// user has been told why and the providers-only settings are open where that helps.
import { GetAIServiceConfigList } from '../bridge';
import { useProviderDialogStore } from '../stores/providerDialogStore';
import { normaliseProviderLight, translationCompleteness } from './providers';
import { toast } from './toast';

export async function preTranslationCheck(mode: string, provider: string): Promise<boolean> {
  if (mode === 'remote') return true;
  if (provider === 'local') return true;
  try {
    const body = await GetAIServiceConfigList();
    const wanted = normaliseProviderLight(provider);
    const entry = body.translation_llm.find((e) => normaliseProviderLight(e.provider) === wanted) ?? null;
    const missing = translationCompleteness(entry);
    if (missing) {
      toast.error(`大模型配置未完成：${missing}`);
      useProviderDialogStore.getState().open(provider);
      return false;
    }
    return true;
  } catch (e) {
    const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
    toast.error(`无法确认翻译配置，请先检查翻译服务和服务商配置：${text || '配置读取失败，请重试'}`);
    return false;
  }
}
