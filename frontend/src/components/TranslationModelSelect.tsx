// The translation model picker of the task screens.
import { useTranslationModelChoices } from '../hooks/providerLists';
import { useAIServiceStatusStore } from '../stores/aiServiceStatusStore';
import { useProviderDialogStore } from '../stores/providerDialogStore';
import { Button, Field, Select } from './ui';

export const MODELS_NEED_SERVICE = '翻译服务未启动，暂时无法读取已配置的大模型';

export const choiceKey = (c: { provider: string; modelName: string }) => `${c.provider}::${c.modelName}`;

export default function TranslationModelSelect({ value, onChange }: { value: string; onChange: (key: string) => void }) {
  const { data, error } = useTranslationModelChoices();
  // The configured models are read from the local service: while it is down an empty list says
  // nothing about what is configured.
  const serviceReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const choices = data ?? [];
  const selected = choices.find((c) => choiceKey(c) === value);
  return (
    <Field label="翻译大模型" hint={selected?.provider === 'local' && selected.notice ? selected.notice : '请选择已配置的翻译模型'}>
      {choices.length === 0 && !serviceReady ? (
        <p className="rounded-lg border border-line px-3 py-2 text-xs text-ink-2" data-testid="translation-models-need-service">
          {MODELS_NEED_SERVICE}
        </p>
      ) : choices.length === 0 ? (
        <Button variant="subtle" className="w-full" onClick={() => useProviderDialogStore.getState().open()}>
          尚无可用配置 · 去配置大模型
        </Button>
      ) : (
        <Select
          label="翻译大模型"
          value={value}
          onValueChange={onChange}
          options={choices.map((c) => ({ value: choiceKey(c), label: c.label }))}
        />
      )}
      {error && serviceReady && <p className="text-xs text-red-500">{error}</p>}
    </Field>
  );
}
