// The voice picker of the re-dubbing screens: the user's own voice library ("我的音色库") first,
// then the tone list of the local AI server by category.
import { useCallback, useEffect, useState } from 'react';
import { GetToneList, ListCustomVoices } from '../../bridge';
import { Select, type SelectOption } from '../../components/ui';

export interface ToneChoice {
  id: string;
  name: string;
  group: string;
}

export const TONE_LOAD_FAILED = '音色列表加载失败，请确认本地 AI 服务已启动';

export function useToneChoices() {
  const [tones, setTones] = useState<ToneChoice[]>([]);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const [custom, list] = await Promise.all([
        ListCustomVoices().catch((e) => {
          console.warn('[Tone] 音色库读取失败', e);
          return [];
        }),
        GetToneList(),
      ]);
      const out: ToneChoice[] = (custom ?? []).map((v) => ({ id: v.id, name: v.name, group: '我的音色库' }));
      for (const c of list) {
        for (const v of c.voices) out.push({ id: v.id || v.path, name: v.name, group: c.category });
      }
      setTones(out);
    } catch (e) {
      console.warn('[Tone] 音色列表读取失败', e);
      setError(TONE_LOAD_FAILED);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  return { tones, error, loading, reload: load };
}

export function TonePicker({
  tones,
  value,
  onChange,
  label,
  emptyLabel,
  disabled,
}: {
  tones: ToneChoice[];
  value: string;
  onChange: (id: string) => void;
  label: string;
  emptyLabel?: string;
  disabled?: boolean;
}) {
  const options: SelectOption[] = [];
  if (emptyLabel) options.push({ value: '', label: emptyLabel });
  const mine = tones.filter((t) => t.group === '我的音色库');
  const rest = tones.filter((t) => t.group !== '我的音色库');
  for (const t of [...mine, ...rest]) options.push({ value: t.id, label: `${t.group} · ${t.name}`, textValue: t.name });
  return (
    <Select
      label={label}
      value={value}
      onValueChange={onChange}
      options={options}
      placeholder="请选择音色"
      disabled={disabled}
    />
  );
}
