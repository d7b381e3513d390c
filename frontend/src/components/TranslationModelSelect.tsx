// The translation model picker of the task screens.
import { useTranslationModelChoices } from '../hooks/providerLists';
import { useProviderDialogStore } from '../stores/providerDialogStore';
import { Button, Field, Select } from './ui';

export const choiceKey = (c: { provider: string; modelName: string }) => `${c.provider}::${c.modelName}`;

export default function TranslationModelSelect({ value, onChange }: { value: string; onChange: (key: string) => void }) {
  const { data, error } = useTranslationModelChoices();
  const choices = data ?? [];
  const selected = choices.find((c) => choiceKey(c) === value);
  return (
    <Field label="翻译大模型" hint={selected?.provider === 'local' && selected.notice ? selected.notice : '请选择已配置的翻译模型'}>
      {choices.length === 0 ? (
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
      {error && <p className="text-xs text-red-500">{error}</p>}
    </Field>
  );
}
