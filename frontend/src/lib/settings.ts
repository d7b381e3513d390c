// Addresses the interface uses as settings: the providers' public API bases used as defaults, the
// built-in speech-recognition address and the configuration tutorial.
export const PROVIDER_API_BASES: Record<string, string> = {
  volcano: 'https://ark.cn-beijing.volces.com/api/v3',
  aliyun: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
  deepseek: 'https://api.deepseek.com',
  kimi: 'https://api.moonshot.cn/v1',
};

export const VOLCANO_FLASH_ASR_URL = 'https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash';

export const PROVIDER_TUTORIAL_URL = 'https://docs.tarvio.ai/guide/ai-provider-setup';

export const DEFAULT_AI_PORT = 11223;
export const DEFAULT_DH_PORT = 11224;
