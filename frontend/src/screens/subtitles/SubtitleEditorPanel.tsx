// The right panel's "字幕编辑器" for the selected line: speaker, times and texts of the line, and the
// style of all lines. Typing updates the editor's copy at once; the saves wait for a pause.
import { useEffect, useMemo, useRef, useState } from 'react';
import { UpdateAllSubtitlesStyle, UpdateSubtitle } from '../../bridge/subtitleMethods';
import { Field, Select, TextInput, cx, inputClass } from '../../components/ui';
import { useProjectStore } from '../../stores/projectStore';
import type { Project, SubtitleItem, SubtitleStyle } from '../../types/models';
import { DelayedSaver } from './delayedSaver';
import { DEFAULT_FONT_SIZE, DEFAULT_X, DEFAULT_Y, FONT_MAX, FONT_MIN } from './overlay';
import { leadStyle, patchAllStyles, patchItem } from './projectCopy';
import { projectSpeakers } from './speakers';
import { removalRunning } from './subtitleJob';

export const FONT_CHOICES: { value: string; label: string }[] = [
  { value: 'sans-serif', label: '默认无衬线' },
  { value: 'Microsoft YaHei', label: '微软雅黑' },
  { value: 'SimHei', label: '黑体' },
  { value: 'SimSun', label: '宋体' },
  { value: 'KaiTi', label: '楷体' },
  { value: 'Arial', label: 'Arial' },
  { value: 'Roboto', label: 'Roboto' },
];

const UNASSIGNED = '';

// The two delayed savers of one open project; whatever waits is saved when the editor closes.
function useSavers(projectId: string) {
  const savers = useMemo(
    () => ({
      item: new DelayedSaver((itemId, fields) => {
        UpdateSubtitle(projectId, itemId, fields).catch((e) => console.error('Failed to save subtitle:', e));
      }),
      style: new DelayedSaver((_group, fields) => {
        UpdateAllSubtitlesStyle(projectId, fields as Partial<SubtitleStyle>).catch((e) =>
          console.error('Failed to save style to all subtitles:', e),
        );
      }),
    }),
    [projectId],
  );
  useEffect(
    () => () => {
      savers.item.flush();
      savers.style.flush();
    },
    [savers],
  );
  return savers;
}

// A number field that keeps what is typed while it has the focus and follows the value otherwise.
function NumberField({
  id,
  value,
  onValue,
  step,
  min,
  max,
  testId,
}: {
  id: string;
  value: number;
  onValue: (v: number) => void;
  step: number;
  min?: number;
  max?: number;
  testId?: string;
}) {
  const [text, setText] = useState(String(value));
  const focused = useRef(false);
  useEffect(() => {
    if (!focused.current) setText(String(value));
  }, [value]);
  return (
    <TextInput
      id={id}
      type="number"
      inputMode="decimal"
      step={step}
      min={min}
      max={max}
      value={text}
      data-testid={testId}
      onFocus={() => (focused.current = true)}
      onBlur={() => {
        focused.current = false;
        setText(String(value));
      }}
      onChange={(e) => {
        setText(e.target.value);
        const v = Number.parseFloat(e.target.value);
        if (e.target.value.trim() !== '' && Number.isFinite(v)) onValue(v);
      }}
    />
  );
}

function ColourField({
  id,
  label,
  value,
  onValue,
}: {
  id: string;
  label: string;
  value: string;
  onValue: (v: string) => void;
}) {
  return (
    <Field label={label} htmlFor={id}>
      <div className="flex items-center gap-2">
        <input
          type="color"
          aria-label={label}
          value={/^#[0-9a-fA-F]{6}$/.test(value) ? value : '#ffffff'}
          onChange={(e) => onValue(e.target.value.toUpperCase())}
          className="h-9 w-10 shrink-0 cursor-pointer rounded-lg border border-line-strong bg-surface-2 p-1"
        />
        <TextInput id={id} value={value} onChange={(e) => onValue(e.target.value)} className="font-mono" />
      </div>
    </Field>
  );
}

const clampPercent = (v: number) => Math.min(100, Math.max(0, v));

export function SubtitleEditorPanel({
  project,
  item,
  children,
}: {
  project: Project;
  item: SubtitleItem;
  children?: React.ReactNode;
}) {
  const savers = useSavers(project.id);
  const speakers = projectSpeakers(project.subtitles ?? []);
  const style = leadStyle(project);
  const removal = removalRunning(project);

  const setField = (field: 'startTime' | 'endTime' | 'textOriginal' | 'textTranslated', value: number | string) => {
    patchItem(project.id, item.id, { [field]: value } as Partial<SubtitleItem>);
    savers.item.change(item.id, field, value);
  };
  const saveTextNow = (field: 'textOriginal' | 'textTranslated') => {
    const current = (latestItem(project.id, item.id) ?? item)[field];
    savers.item.take(item.id, field);
    UpdateSubtitle(project.id, item.id, { [field]: current }).catch((e) =>
      console.error('Failed to save subtitle:', e),
    );
  };
  const setStyle = (key: keyof SubtitleStyle, value: string | number) => {
    patchAllStyles(project.id, { [key]: value } as Partial<SubtitleStyle>);
    savers.style.change('style', key, value);
  };
  const chooseSpeaker = (speakerId: string) => {
    const speakerName = speakerId ? (speakers.find((s) => s.id === speakerId)?.name ?? speakerId) : '';
    patchItem(project.id, item.id, { speakerId, speakerName });
    UpdateSubtitle(project.id, item.id, { speakerId, speakerName }).catch((e) =>
      console.error('Failed to save subtitle:', e),
    );
  };

  const fontSize = style.fontSize && style.fontSize > 0 ? style.fontSize : DEFAULT_FONT_SIZE;
  const textArea = cx(inputClass, 'h-auto min-h-[4.5rem] resize-y py-2 leading-relaxed');
  return (
    <div className="space-y-4" data-testid="subtitle-editor">
      <Field label="说话人">
        <Select
          value={item.speakerId || UNASSIGNED}
          onValueChange={chooseSpeaker}
          label="说话人"
          testId="editor-speaker"
          options={[{ value: UNASSIGNED, label: '未指定' }, ...speakers.map((s) => ({ value: s.id, label: s.name }))]}
        />
      </Field>
      <div className="grid grid-cols-2 gap-3">
        <Field label="开始时间 (秒)" htmlFor="sub-start">
          <NumberField
            id="sub-start"
            testId="editor-start"
            value={item.startTime}
            step={0.1}
            onValue={(v) => setField('startTime', v)}
          />
        </Field>
        <Field label="结束时间 (秒)" htmlFor="sub-end">
          <NumberField
            id="sub-end"
            testId="editor-end"
            value={item.endTime}
            step={0.1}
            onValue={(v) => setField('endTime', v)}
          />
        </Field>
      </div>
      <Field label="原文" htmlFor="sub-original">
        <textarea
          id="sub-original"
          className={textArea}
          value={item.textOriginal}
          onChange={(e) => setField('textOriginal', e.target.value)}
          onBlur={() => saveTextNow('textOriginal')}
        />
      </Field>
      <Field label="译文" htmlFor="sub-translated">
        <textarea
          id="sub-translated"
          data-testid="editor-translated"
          className={textArea}
          value={item.textTranslated}
          onChange={(e) => setField('textTranslated', e.target.value)}
          onBlur={() => saveTextNow('textTranslated')}
        />
      </Field>
      {children}
      <section className="space-y-3 rounded-xl border border-line bg-surface-2 p-3" aria-label="字幕样式">
        <h3 className="text-xs font-semibold text-ink-2">字幕样式（应用到全部字幕）</h3>
        <Field label="字体">
          <Select
            value={style.fontFamily || 'sans-serif'}
            onValueChange={(v) => setStyle('fontFamily', v)}
            label="字体"
            options={FONT_CHOICES}
          />
        </Field>
        <Field label={`字号 ${fontSize}`} htmlFor="sub-font-size">
          <input
            id="sub-font-size"
            type="range"
            min={FONT_MIN}
            max={FONT_MAX}
            step={1}
            value={fontSize}
            onChange={(e) => setStyle('fontSize', Number(e.target.value))}
            className="w-full accent-[var(--accent)]"
          />
        </Field>
        <div className="grid grid-cols-2 gap-3">
          <ColourField
            id="sub-colour"
            label="文字颜色"
            value={style.color || '#FFFFFF'}
            onValue={(v) => setStyle('color', v)}
          />
          <ColourField
            id="sub-bg"
            label="背景颜色"
            value={style.backgroundColor || '#000000'}
            onValue={(v) => setStyle('backgroundColor', v)}
          />
        </div>
        {removal ? (
          <p className="rounded-lg bg-amber-500/10 px-3 py-2 text-xs text-amber-600 dark:text-amber-400">擦除区域</p>
        ) : (
          <>
            <div className="grid grid-cols-2 gap-3">
              {(
                [
                  ['x', DEFAULT_X],
                  ['y', DEFAULT_Y],
                ] as const
              ).map(([axis, fallback]) => (
                <Field key={axis} label={`${axis.toUpperCase()} 位置 (%)`} htmlFor={`sub-${axis}`}>
                  <NumberField
                    id={`sub-${axis}`}
                    value={typeof style[axis] === 'number' ? style[axis] : fallback}
                    step={1}
                    min={0}
                    max={100}
                    onValue={(v) => setStyle(axis, clampPercent(v))}
                  />
                </Field>
              ))}
            </div>
            <p className="text-[11px] text-ink-3">提示: 也可以在视频预览中直接拖动字幕来调整位置</p>
          </>
        )}
      </section>
    </div>
  );
}

// The line as the editor's copy holds it now (a blur reads what was typed last).
function latestItem(projectId: string, itemId: string): SubtitleItem | undefined {
  const p = useProjectStore.getState().currentProject;
  if (p?.id !== projectId) return undefined;
  return (p.subtitles ?? []).find((s) => s.id === itemId);
}
