// The speaker count of an analysis: a whole number, empty or 0 for "decide by itself" (see
// parseSpeakerCount).
import type { ReactNode } from 'react';
import { Field, TextInput } from '../../components/ui';

export function SpeakerCountField({
  id,
  value,
  onChange,
  hint,
}: {
  id: string;
  value: string;
  onChange: (value: string) => void;
  hint?: ReactNode;
}) {
  return (
    <Field label="说话人数量" htmlFor={id} hint={hint}>
      <TextInput
        id={id}
        type="number"
        min={0}
        step={1}
        value={value}
        placeholder="留空或填 0，自动判断"
        onChange={(e) => onChange(e.target.value)}
      />
    </Field>
  );
}
