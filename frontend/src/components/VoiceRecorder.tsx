// The microphone recorder: record, watch the level, listen, and hand the recording on as base64
// with its extension. The owner decides what handing on means (store it as narration, as a
// reference voice, as a scene's audio); a failure it reports is shown under the button.
import { useState } from 'react';
import { Check, Mic, Square } from 'lucide-react';
import { Button, ProgressBar, Spinner, cx } from './ui';
import { useVoiceRecorder, type RecordingPayload } from './voiceRecorder';

export interface VoiceRecorderLabels {
  record: string;
  stop: string;
  again: string;
  busy: string;
  saving: string;
  // Shown beside the level bar while recording.
  level: string;
  // Shown above the player of a finished recording.
  preview: string;
}

export const DEFAULT_RECORDER_LABELS: VoiceRecorderLabels = {
  record: '录制声音',
  stop: '停止录音',
  again: '重新录制',
  busy: '正在处理录音...',
  saving: '正在保存录音...',
  level: '麦克风音量',
  preview: '录音试听',
};

export interface VoiceRecorderProps {
  // Label of the button that hands the recording on.
  saveLabel: string;
  // Receives the recording; a rejection's text is shown under the button and the recording kept.
  // After it resolves the recording is discarded, unless it answers false (the owner did not use
  // it, say because the user declined a question).
  onSave: (recording: RecordingPayload) => Promise<void | boolean>;
  // The recorder starts afresh whenever this changes (another project, another source).
  resetKey?: unknown;
  labels?: Partial<VoiceRecorderLabels>;
  disabled?: boolean;
  // Called when the recording's player starts (an owner may pause its own audio then).
  onPlay?: () => void;
  className?: string;
  testId?: string;
}

function errorOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export default function VoiceRecorder({
  saveLabel,
  onSave,
  resetKey,
  labels,
  disabled,
  onPlay,
  className,
  testId = 'voice-recorder',
}: VoiceRecorderProps) {
  const texts = { ...DEFAULT_RECORDER_LABELS, ...labels };
  const rec = useVoiceRecorder(resetKey);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');

  const busy = rec.phase === 'opening' || rec.phase === 'closing';
  const recording = rec.phase === 'recording';
  const label = busy ? texts.busy : recording ? texts.stop : rec.recording ? texts.again : texts.record;

  const toggle = () => {
    setSaveError('');
    if (recording) rec.stop();
    else void rec.start();
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setSaveError('');
    try {
      const payload = await rec.payload();
      if ((await onSave(payload)) !== false) rec.discard();
    } catch (e) {
      setSaveError(errorOf(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className={cx('space-y-2', className)} data-testid={testId}>
      <Button
        variant={recording ? 'danger' : 'secondary'}
        size="sm"
        onClick={toggle}
        disabled={disabled || busy || saving}
        data-testid={`${testId}-toggle`}
      >
        {busy ? (
          <Spinner className="h-3.5 w-3.5" />
        ) : recording ? (
          <Square className="h-3.5 w-3.5" />
        ) : (
          <Mic className="h-3.5 w-3.5" />
        )}
        {label}
      </Button>
      {recording && (
        <div className="flex items-center gap-2" data-testid={`${testId}-level`}>
          <span className="shrink-0 text-[11px] text-ink-3">{texts.level}</span>
          <ProgressBar value={rec.level} className="h-2" />
        </div>
      )}
      {rec.error && (
        <p className="text-xs text-red-600 dark:text-red-400" role="alert">
          {rec.error}
        </p>
      )}
      {rec.recording && !recording && (
        <div className="space-y-2 rounded-lg border border-line bg-surface p-2.5">
          <p className="text-[11px] text-ink-3">{texts.preview}</p>
          <audio
            controls
            src={rec.recording.url}
            className="h-9 w-full"
            onPlay={onPlay}
            data-testid={`${testId}-player`}
          />
          {rec.warning && (
            <p className="text-xs text-amber-600 dark:text-amber-400" data-testid={`${testId}-warning`}>
              {rec.warning}
            </p>
          )}
          <Button
            variant="primary"
            size="sm"
            onClick={() => void save()}
            disabled={disabled || saving}
            data-testid={`${testId}-save`}
          >
            {saving ? <Spinner className="h-3.5 w-3.5" /> : <Check className="h-3.5 w-3.5" />}
            {saving ? texts.saving : saveLabel}
          </Button>
          {saveError && (
            <p className="text-xs text-red-600 dark:text-red-400" role="alert">
              {saveError}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
