// Mirror types of the records that cross between the page and the application. Each can be built
// from a plain value or from a JSON text (`createFrom`), fills absent fields with their empty
// value and converts nested records and lists of records, so screens never meet half-formed data.

type Plain = Record<string, any>;

function plain(source: unknown): Plain {
  if (typeof source === 'string') {
    try {
      const parsed = JSON.parse(source);
      return parsed && typeof parsed === 'object' ? parsed : {};
    } catch {
      return {};
    }
  }
  return source && typeof source === 'object' ? (source as Plain) : {};
}

const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const bool = (v: unknown): boolean => v === true;
const strList = (v: unknown): string[] => (Array.isArray(v) ? v.map(str) : []);

function list<T>(v: unknown, make: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(make) : [];
}

function optionalStr(o: Plain, key: string): string | undefined {
  return typeof o[key] === 'string' ? o[key] : undefined;
}

// ---- configuration ----

export class RemoteServiceConfig {
  mockEnabled: boolean;
  localFallbackTypes: string[];
  pollIntervalSec: number;
  taskTimeoutMin: number;
  maxUploadSizeMB: number;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.mockEnabled = bool(o.mockEnabled);
    this.localFallbackTypes = strList(o.localFallbackTypes);
    this.pollIntervalSec = num(o.pollIntervalSec);
    this.taskTimeoutMin = num(o.taskTimeoutMin);
    this.maxUploadSizeMB = num(o.maxUploadSizeMB);
  }

  static createFrom(source: unknown = {}): RemoteServiceConfig {
    return new RemoteServiceConfig(source);
  }
}

export class AppConfig {
  theme: string;
  language: string;
  defaultTranslationProvider: string;
  useMock: boolean;
  serviceMode: string;
  serverPort: number;
  digitalHumanPort: number;
  hasSetLocalAIChoice: boolean;
  remoteConfig: RemoteServiceConfig;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.theme = str(o.theme);
    this.language = str(o.language);
    this.defaultTranslationProvider = str(o.defaultTranslationProvider);
    this.useMock = bool(o.useMock);
    this.serviceMode = str(o.serviceMode);
    this.serverPort = num(o.serverPort);
    this.digitalHumanPort = num(o.digitalHumanPort);
    this.hasSetLocalAIChoice = bool(o.hasSetLocalAIChoice);
    this.remoteConfig = RemoteServiceConfig.createFrom(o.remoteConfig);
  }

  static createFrom(source: unknown = {}): AppConfig {
    return new AppConfig(source);
  }
}

// ---- AI provider settings (keys arrive masked) ----

export class SpeakerRecognitionConfig {
  provider: string;
  model_name?: string;
  id?: string;
  api_key?: string;
  app_id?: string;
  access_key?: string;
  secret_key?: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.provider = str(o.provider);
    this.model_name = optionalStr(o, 'model_name');
    this.id = optionalStr(o, 'id');
    this.api_key = optionalStr(o, 'api_key');
    this.app_id = optionalStr(o, 'app_id');
    this.access_key = optionalStr(o, 'access_key');
    this.secret_key = optionalStr(o, 'secret_key');
  }

  static createFrom(source: unknown = {}): SpeakerRecognitionConfig {
    return new SpeakerRecognitionConfig(source);
  }
}

export class TranslationLLMConfig {
  provider: string;
  id?: string;
  app_id?: string;
  endpoint_id?: string;
  api_key?: string;
  api_base?: string;
  model_name?: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.provider = str(o.provider);
    this.id = optionalStr(o, 'id');
    this.app_id = optionalStr(o, 'app_id');
    this.endpoint_id = optionalStr(o, 'endpoint_id');
    this.api_key = optionalStr(o, 'api_key');
    this.api_base = optionalStr(o, 'api_base');
    this.model_name = optionalStr(o, 'model_name');
  }

  static createFrom(source: unknown = {}): TranslationLLMConfig {
    return new TranslationLLMConfig(source);
  }
}

export class VoiceCloneProviderConfig {
  provider: string;
  api_key?: string;
  api_base?: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.provider = str(o.provider);
    this.api_key = optionalStr(o, 'api_key');
    this.api_base = optionalStr(o, 'api_base');
  }

  static createFrom(source: unknown = {}): VoiceCloneProviderConfig {
    return new VoiceCloneProviderConfig(source);
  }
}

export class AIServiceConfigGetBody {
  speaker_recognition: SpeakerRecognitionConfig[];
  translation_llm: TranslationLLMConfig[];
  voice_clone: VoiceCloneProviderConfig[];

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.speaker_recognition = list(o.speaker_recognition, SpeakerRecognitionConfig.createFrom);
    this.translation_llm = list(o.translation_llm, TranslationLLMConfig.createFrom);
    this.voice_clone = list(o.voice_clone, VoiceCloneProviderConfig.createFrom);
  }

  static createFrom(source: unknown = {}): AIServiceConfigGetBody {
    return new AIServiceConfigGetBody(source);
  }
}

export class AIServiceConfig {
  speaker_recognition?: SpeakerRecognitionConfig;
  translation_llm?: TranslationLLMConfig;
  voice_clone?: VoiceCloneProviderConfig;

  constructor(source: unknown = {}) {
    const o = plain(source);
    if (o.speaker_recognition) this.speaker_recognition = SpeakerRecognitionConfig.createFrom(o.speaker_recognition);
    if (o.translation_llm) this.translation_llm = TranslationLLMConfig.createFrom(o.translation_llm);
    if (o.voice_clone) this.voice_clone = VoiceCloneProviderConfig.createFrom(o.voice_clone);
  }

  static createFrom(source: unknown = {}): AIServiceConfig {
    return new AIServiceConfig(source);
  }
}

export class ProviderInfo {
  id: string;
  name_zh: string;
  name_en: string;
  description_zh?: string;
  description_en?: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.id = str(o.id);
    this.name_zh = str(o.name_zh);
    this.name_en = str(o.name_en);
    this.description_zh = optionalStr(o, 'description_zh');
    this.description_en = optionalStr(o, 'description_en');
  }

  static createFrom(source: unknown = {}): ProviderInfo {
    return new ProviderInfo(source);
  }
}

export class ValidateConfigResponse {
  valid: boolean;
  message: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.valid = bool(o.valid);
    this.message = str(o.message);
  }

  static createFrom(source: unknown = {}): ValidateConfigResponse {
    return new ValidateConfigResponse(source);
  }
}

export class TranslationModelChoice {
  provider: string;
  modelName: string;
  label: string;
  notice?: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.provider = str(o.provider);
    this.modelName = str(o.modelName);
    this.label = str(o.label);
    this.notice = optionalStr(o, 'notice');
  }

  static createFrom(source: unknown = {}): TranslationModelChoice {
    return new TranslationModelChoice(source);
  }
}

// ---- catalogue ----

export class Language {
  code: string;
  name: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.code = str(o.code);
    this.name = str(o.name);
  }

  static createFrom(source: unknown = {}): Language {
    return new Language(source);
  }
}

export class SupportedModelLanguages {
  model: string;
  languages: Language[];

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.model = str(o.model);
    this.languages = list(o.languages, Language.createFrom);
  }

  static createFrom(source: unknown = {}): SupportedModelLanguages {
    return new SupportedModelLanguages(source);
  }
}

export class SupportedLanguageCapabilities {
  languages: Language[];
  models: SupportedModelLanguages[] | null;
  available: string[] | null;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.languages = list(o.languages, Language.createFrom);
    this.models = Array.isArray(o.models) ? list(o.models, SupportedModelLanguages.createFrom) : null;
    this.available = Array.isArray(o.available) ? strList(o.available) : null;
  }

  static createFrom(source: unknown = {}): SupportedLanguageCapabilities {
    return new SupportedLanguageCapabilities(source);
  }
}

export class Model {
  id: string;
  name: string;
  type: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.id = str(o.id);
    this.name = str(o.name);
    this.type = str(o.type);
  }

  static createFrom(source: unknown = {}): Model {
    return new Model(source);
  }
}

export class AIProgressResponse {
  progress: number;
  status: string;
  message: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.progress = num(o.progress);
    this.status = str(o.status);
    this.message = str(o.message);
  }

  static createFrom(source: unknown = {}): AIProgressResponse {
    return new AIProgressResponse(source);
  }
}

export class ToneVoice {
  id?: string;
  name: string;
  path: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.id = optionalStr(o, 'id');
    this.name = str(o.name);
    this.path = str(o.path);
  }

  static createFrom(source: unknown = {}): ToneVoice {
    return new ToneVoice(source);
  }
}

export class ToneCategory {
  category: string;
  voices: ToneVoice[];

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.category = str(o.category);
    this.voices = list(o.voices, ToneVoice.createFrom);
  }

  static createFrom(source: unknown = {}): ToneCategory {
    return new ToneCategory(source);
  }
}

// ---- logs ----

export class LogFileInfo {
  name: string;
  source: string;
  size: number;
  modified: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.name = str(o.name);
    this.source = str(o.source);
    this.size = num(o.size);
    this.modified = str(o.modified);
  }

  static createFrom(source: unknown = {}): LogFileInfo {
    return new LogFileInfo(source);
  }
}

export class LogPage {
  text: string;
  start: number;
  end: number;
  size: number;
  reset: boolean;
  truncatedLine: boolean;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.text = str(o.text);
    this.start = num(o.start);
    this.end = num(o.end);
    this.size = num(o.size);
    this.reset = bool(o.reset);
    this.truncatedLine = bool(o.truncatedLine);
  }

  static createFrom(source: unknown = {}): LogPage {
    return new LogPage(source);
  }
}

// ---- GPU and hardware ----

export class LocalGPUStatus {
  seriesId: string;
  projectIds: string[];
  localAIBlocked: boolean;
  digitalHumanBlocked: boolean;
  message: string;
  totalGB: number;
  freeGB: number;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.seriesId = str(o.seriesId);
    this.projectIds = strList(o.projectIds);
    this.localAIBlocked = bool(o.localAIBlocked);
    this.digitalHumanBlocked = bool(o.digitalHumanBlocked);
    this.message = str(o.message);
    this.totalGB = num(o.totalGB);
    this.freeGB = num(o.freeGB);
  }

  static createFrom(source: unknown = {}): LocalGPUStatus {
    return new LocalGPUStatus(source);
  }
}

export class LocalHardwareEligibility {
  capable: boolean;
  status: string;
  message: string;
  reasons: string[];
  ram_gb: number;
  vram_gb: number;
  gpu_name: string;
  has_cuda?: boolean;
  service_selection?: string;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.capable = bool(o.capable);
    this.status = str(o.status);
    this.message = str(o.message);
    this.reasons = strList(o.reasons);
    this.ram_gb = num(o.ram_gb);
    this.vram_gb = num(o.vram_gb);
    this.gpu_name = str(o.gpu_name);
    if (typeof o.has_cuda === 'boolean') this.has_cuda = o.has_cuda;
    this.service_selection = optionalStr(o, 'service_selection');
  }

  static createFrom(source: unknown = {}): LocalHardwareEligibility {
    return new LocalHardwareEligibility(source);
  }
}

export class GPUDevice {
  index: number;
  name: string;
  total_vram_gb: number;
  allocated_vram_gb: number;
  reserved_vram_gb: number;
  free_vram_gb: number;

  constructor(source: unknown = {}) {
    const o = plain(source);
    this.index = num(o.index);
    this.name = str(o.name);
    this.total_vram_gb = num(o.total_vram_gb);
    this.allocated_vram_gb = num(o.allocated_vram_gb);
    this.reserved_vram_gb = num(o.reserved_vram_gb);
    this.free_vram_gb = num(o.free_vram_gb);
  }

  static createFrom(source: unknown = {}): GPUDevice {
    return new GPUDevice(source);
  }
}

export class SystemInfo {
  os: string;
  os_release: string;
  ram: { total_gb: number; available_gb: number; usage_percent: number };
  cpu: { physical_cores: number; total_cores: number; usage_percent: number };
  gpu: { has_cuda: boolean; devices: GPUDevice[] };
  is_capable_for_local_models: boolean;

  constructor(source: unknown = {}) {
    const o = plain(source);
    const ram = plain(o.ram);
    const cpu = plain(o.cpu);
    const gpu = plain(o.gpu);
    this.os = str(o.os);
    this.os_release = str(o.os_release);
    this.ram = { total_gb: num(ram.total_gb), available_gb: num(ram.available_gb), usage_percent: num(ram.usage_percent) };
    this.cpu = {
      physical_cores: num(cpu.physical_cores),
      total_cores: num(cpu.total_cores),
      usage_percent: num(cpu.usage_percent),
    };
    this.gpu = { has_cuda: bool(gpu.has_cuda), devices: list(gpu.devices, GPUDevice.createFrom) };
    this.is_capable_for_local_models = bool(o.is_capable_for_local_models);
  }

  static createFrom(source: unknown = {}): SystemInfo {
    return new SystemInfo(source);
  }
}
