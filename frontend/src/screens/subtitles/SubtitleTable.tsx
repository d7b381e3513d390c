// The line table of the editor's sidebar: inline text edits, the speaker menu, ticking adjacent
// lines to merge them, restoring a dubbed line to its original audio, and splitting a line.
import { useMemo, useRef, useState } from 'react';
import { AlertCircle, ChevronDown, Pencil, Play, RotateCcw, Scissors, Volume2 } from 'lucide-react';
import { GetProject } from '../../bridge';
import {
  MergeSegments,
  RestoreSegmentToOriginal,
  UpdateSubtitle,
  UpdateSubtitleSpeakerAcrossLangs,
} from '../../bridge/subtitleMethods';
import { errorText } from '../../bridge/runtime';
import { Button, IconButton, Tooltip, cx, inputClass } from '../../components/ui';
import { hasDubbedAudio, linesToRedub, needsRedub } from '../../lib/redub';
import { toast } from '../../lib/toast';
import { transportStore } from '../../playback/transportStore';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showConfirm } from '../../stores/dialogStore';
import { useEditorBusyStore, anyBusy } from '../../stores/editorBusyStore';
import { useEditorStore } from '../../stores/editorStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { CloneManySegments, RegenerateMultipleSegments } from '../../bridge/dubbingMethods';
import { batchPlan } from '../dubbing/dubbingLogic';
import type { Project, SubtitleItem } from '../../types/models';
import { patchItem, patchOpenProject } from './projectCopy';
import { SpeakerMenu } from './SpeakerMenu';
import { projectSpeakers, speakerLabel, withAddedSpeakers, type Speaker } from './speakers';
import { SplitDialog } from './SplitDialog';

export const AI_NOT_READY = '本地 AI 服务未启动或尚未就绪，请先启动本地服务';

const clock = (t: number) => {
  const s = Math.max(0, t);
  const m = Math.floor(s / 60);
  return `${String(m).padStart(2, '0')}:${(s - m * 60).toFixed(2).padStart(5, '0')}`;
};

// Whether the ticked rows (indices in table order) follow each other.
export function consecutive(indices: number[]): boolean {
  const sorted = [...indices].sort((a, b) => a - b);
  return sorted.every((v, i) => i === 0 || v === sorted[i - 1] + 1);
}

// A line's text editor in the table. Enter saves and Shift+Enter breaks the line, as in the agent's
// composer (not while an input method is composing); white space around the text is not stored.
export function InlineEdit({
  label,
  value,
  onSave,
  onCancel,
}: {
  label: string;
  value: string;
  onSave: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(value);
  const save = () => onSave(text.trim());
  return (
    <div className="space-y-1.5" onClick={(e) => e.stopPropagation()}>
      <textarea
        autoFocus
        aria-label={label}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            onCancel();
          } else if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            save();
          }
        }}
        className={cx(inputClass, 'h-auto min-h-[3.5rem] resize-y py-1.5 text-[13px] leading-relaxed')}
      />
      <div className="flex justify-end gap-1.5">
        <Button size="sm" variant="ghost" onClick={onCancel}>
          取消
        </Button>
        <Button size="sm" variant="primary" onClick={save}>
          保存
        </Button>
      </div>
    </div>
  );
}

function TextLine({
  label,
  editLabel,
  text,
  editable,
  editing,
  onEdit,
  onSave,
  onCancel,
  testId,
}: {
  label: string;
  editLabel: string;
  text: string;
  editable: boolean;
  editing: boolean;
  onEdit: () => void;
  onSave: (t: string) => void;
  onCancel: () => void;
  testId: string;
}) {
  if (editing) return <InlineEdit label={editLabel} value={text} onSave={onSave} onCancel={onCancel} />;
  return (
    <div className="group/line flex items-start gap-1.5">
      <span className="mt-0.5 shrink-0 rounded bg-surface-3 px-1 text-[10px] leading-4 text-ink-3">{label}</span>
      <p
        className={cx('min-w-0 flex-1 text-[13px] leading-snug break-words', text ? 'text-ink' : 'text-ink-3 italic')}
        data-testid={testId}
      >
        {text || '（空）'}
      </p>
      {editable && (
        <IconButton
          label={editLabel}
          className="-my-1 h-6 w-6 shrink-0 opacity-0 group-hover/line:opacity-100 focus-visible:opacity-100"
          onClick={(e) => {
            e.stopPropagation();
            onEdit();
          }}
        >
          <Pencil className="h-3 w-3" />
        </IconButton>
      )}
    </div>
  );
}

export interface SubtitleTableProps {
  project: Project;
  // The multi-language parent, when the open project is a language child or has children.
  mainProject: Project | null;
  serviceMode: string;
}

export function SubtitleTable({ project, mainProject, serviceMode }: SubtitleTableProps) {
  const items = useMemo(() => (project.subtitles ?? []).filter((s) => !s.isBgm), [project.subtitles]);
  const selectedId = useEditorStore((s) => s.selectedSubtitleId);
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const busy = useEditorBusyStore((s) => s.busy);
  const [ticked, setTicked] = useState<string[]>([]);
  const [editing, setEditing] = useState<{ id: string; field: 'textOriginal' | 'textTranslated' } | null>(null);
  const [menuFor, setMenuFor] = useState<SubtitleItem | null>(null);
  const [splitting, setSplitting] = useState<SubtitleItem | null>(null);
  const [added, setAdded] = useState<Speaker[]>([]);
  const listRef = useRef<HTMLDivElement>(null);

  const speakers = withAddedSpeakers(projectSpeakers(project.subtitles ?? []), added);
  const dubbing = project.status === 'dubbing';
  const merging = !!busy.merging || !!busy.aiMerging;
  const tickable = aiReady && !merging;
  const tickedIndices = ticked.map((id) => items.findIndex((s) => s.id === id)).filter((i) => i >= 0);
  const adjacent = consecutive(tickedIndices);
  const otherTask = !!(busy.dubbing || busy.segmentRegen || busy.batchRegen || merging);
  const canMerge = tickedIndices.length >= 2 && adjacent && aiReady && !otherTask;
  const restoreBlocked = !aiReady || !!busy.dubbing || !!busy.segmentRegen || !!busy.batchRegen || merging;
  const redubCount = linesToRedub(items);
  const hasChildren = (mainProject?.langChildren?.length ?? 0) > 0;

  const reload = async () => {
    try {
      const fresh = await GetProject(project.id);
      patchOpenProject(project.id, () => fresh);
    } catch (e) {
      console.error('Failed to fetch updated project:', e);
    }
  };

  const saveText = (item: SubtitleItem, field: 'textOriginal' | 'textTranslated', text: string) => {
    setEditing(null);
    patchItem(project.id, item.id, { [field]: text });
    UpdateSubtitle(project.id, item.id, { [field]: text }).catch((e) => console.error('Failed to save subtitle:', e));
  };

  const assignSpeaker = (item: SubtitleItem, s: Speaker) => {
    patchItem(project.id, item.id, { speakerId: s.id, speakerName: s.name });
    const saving = hasChildren
      ? UpdateSubtitleSpeakerAcrossLangs(project.id, item.id, s.id, s.name)
      : UpdateSubtitle(project.id, item.id, { speakerId: s.id, speakerName: s.name });
    saving.catch((e) => console.error('Failed to update speaker:', e));
  };

  const renameSpeaker = async (s: Speaker, name: string) => {
    setAdded((list) => list.map((x) => (x.id === s.id ? { ...x, name } : x)));
    const ids = (project.subtitles ?? []).filter((x) => x.speakerId === s.id).map((x) => x.id);
    for (const id of ids) patchItem(project.id, id, { speakerName: name });
    for (const id of ids) {
      try {
        await UpdateSubtitle(project.id, id, { speakerName: name });
      } catch (e) {
        console.error('Failed to rename speaker:', e);
      }
    }
  };

  const addSpeaker = (item: SubtitleItem, name: string) => {
    const s = { id: `speaker_${Date.now()}`, name };
    setAdded((list) => [...list, s]);
    assignSpeaker(item, s);
  };

  const merge = async () => {
    if (!aiReady) {
      toast.error(AI_NOT_READY);
      return;
    }
    if (anyBusy(useEditorBusyStore.getState().busy)) {
      toast.error('当前有其它任务进行中，请稍候再合并');
      return;
    }
    const ids = items.filter((s) => ticked.includes(s.id)).map((s) => s.id);
    const setBusy = useEditorBusyStore.getState().setBusy;
    setBusy('aiMerging', true);
    try {
      await MergeSegments(project.id, ids);
      await reload();
      setTicked([]);
      toast.success('字幕合并完成，合并后的片段需要重新配音');
    } catch (e) {
      toast.error(`AI 合并失败: ${errorText(e)}`);
    } finally {
      setBusy('aiMerging', false);
    }
  };

  const gpuBlocked = useGpuStatusStore((s) => s.status.localAIBlocked);
  const local = serviceMode === 'local';
  const batchDisabled =
    !!busy.batchRegen ||
    !!busy.segmentRegen ||
    !!busy.dubbing ||
    !!busy.speakerCloning ||
    merging ||
    (local && (!aiReady || gpuBlocked));

  const batchRedub = async () => {
    const ids = items.filter(needsRedub).map((s) => s.id);
    if (ids.length === 0) {
      toast.error('没有需要重新配音的字幕');
      return;
    }
    if (!aiReady) {
      toast.error(AI_NOT_READY);
      return;
    }
    if (!(await showConfirm(`确定要使用 本地服务 重新生成 ${ids.length} 条配音吗？`))) return;
    if (anyBusy(useEditorBusyStore.getState().busy, ['batchRegen'])) {
      toast.error('当前有其它任务进行中，请稍候再批量重配');
      return;
    }
    const setBusy = useEditorBusyStore.getState().setBusy;
    setBusy('batchRegen', true);
    try {
      const plan = batchPlan(project, ids, serviceMode);
      let count: number;
      if (plan.method === 'CloneManySegments') {
        await CloneManySegments(project.id, plan.ids, plan.model, false, false, '', false, '');
        count = plan.ids.length;
      } else {
        const done = await RegenerateMultipleSegments(project.id, plan.ids, plan.mode);
        count = done?.length ?? 0;
      }
      await reload();
      toast.success(`已处理 ${count} 条配音，结果已刷新`);
    } catch (e) {
      console.error('[BatchRedub] 批量重新配音失败', e);
      toast.error('批量重新生成配音失败');
    } finally {
      setBusy('batchRegen', false);
    }
  };

  const restore = async (item: SubtitleItem) => {
    if (
      !(await showConfirm('确认将该片段的配音复原为原始音频？\n（克隆音频/视频/BGM 将回退到原始版本，时间会重新调整）'))
    )
      return;
    try {
      const shift = await RestoreSegmentToOriginal(project.id, item.id);
      console.info('[RestoreSegment] end shift', shift);
    } catch (e) {
      toast.error(`复原失败：${errorText(e)}`);
    }
  };

  const select = (item: SubtitleItem) => {
    useEditorStore.getState().selectSubtitle(item.id);
    const t = transportStore.getState();
    t.clearClipPreview();
    t.seek(item.startTime);
  };

  const preview = (item: SubtitleItem, mode: 'origin' | 'dubbing') => {
    useEditorStore.getState().selectSubtitle(item.id);
    transportStore.getState().startClipPreview({ subtitleId: item.id, mode });
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="subtitle-table">
      {redubCount > 0 && (
        <div className="flex items-center gap-2 border-b border-line bg-amber-500/10 px-3 py-2 text-xs text-amber-700 dark:text-amber-300">
          <AlertCircle className="h-3.5 w-3.5 shrink-0" />
          <span className="flex-1" data-testid="redub-banner">{`${redubCount} 条字幕已修改，需要重新配音`}</span>
          <Button
            size="sm"
            variant="secondary"
            className="h-7"
            disabled={batchDisabled}
            onClick={() => void batchRedub()}
            data-testid="batch-redub"
          >
            {busy.batchRegen ? '批量生成中...' : '批量重新配音'}
          </Button>
        </div>
      )}
      {ticked.length > 0 && (
        <div
          className="flex flex-wrap items-center gap-2 border-b border-line bg-accent-soft px-3 py-2 text-xs"
          data-testid="merge-bar"
        >
          <span className="text-ink-2">
            已选 <b className="text-ink">{ticked.length}</b> 条字幕
            {tickedIndices.length >= 2 && !adjacent && (
              <span className="text-amber-600 dark:text-amber-400">（需选择相邻行）</span>
            )}
          </span>
          <div className="ml-auto flex gap-1.5">
            <Button size="sm" variant="ghost" className="h-7" onClick={() => setTicked([])}>
              取消选择
            </Button>
            <Button
              size="sm"
              variant="primary"
              className="h-7"
              disabled={!canMerge}
              onClick={() => void merge()}
              data-testid="merge-button"
            >
              {busy.aiMerging ? '合并中...' : '合并字幕'}
            </Button>
          </div>
        </div>
      )}
      <div ref={listRef} className="min-h-0 flex-1 overflow-y-auto" role="list" aria-label="字幕列表">
        {items.length === 0 ? (
          <div className="px-6 py-12 text-center text-sm text-ink-3">
            <p>暂无字幕</p>
            <p className="mt-1 text-xs">选择处理模式并开始处理后，字幕会显示在这里。</p>
          </div>
        ) : (
          items.map((item, index) => {
            const selected = item.id === selectedId;
            const stale = needsRedub(item);
            const dubbed = hasDubbedAudio(item);
            return (
              <div
                key={item.id}
                role="listitem"
                data-testid="subtitle-row"
                data-id={item.id}
                aria-current={selected ? 'true' : undefined}
                tabIndex={0}
                onClick={() => select(item)}
                onKeyDown={(e) => {
                  if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                    e.preventDefault();
                    select(item);
                  }
                }}
                className={cx(
                  'relative cursor-pointer border-b border-line px-3 py-2 transition-colors outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-accent/60',
                  selected ? 'bg-accent-soft' : 'hover:bg-surface-3/60',
                )}
              >
                {selected && <span className="absolute inset-y-0 left-0 w-0.5 bg-accent" />}
                {/* A narrow list moves the row's buttons to a line of their own rather than cutting
                    the speaker's name down to its first letter. */}
                <div className="mb-1 flex flex-wrap items-center gap-x-1.5 gap-y-1">
                  {tickable && (
                    <input
                      type="checkbox"
                      aria-label="选择以合并"
                      checked={ticked.includes(item.id)}
                      onClick={(e) => e.stopPropagation()}
                      onChange={(e) =>
                        setTicked((t) => (e.target.checked ? [...t, item.id] : t.filter((x) => x !== item.id)))
                      }
                      className="h-3.5 w-3.5 shrink-0 accent-[var(--accent)]"
                    />
                  )}
                  <span className="w-5 shrink-0 text-right font-mono text-[11px] text-ink-3 tabular-nums">
                    {index + 1}
                  </span>
                  <span className="shrink-0 font-mono text-[11px] text-ink-2 tabular-nums">
                    {clock(item.startTime)}–{clock(item.endTime)}
                  </span>
                  {stale && (
                    <Tooltip content="字幕已修改，需要重新配音">
                      <span
                        className="h-2 w-2 shrink-0 rounded-full bg-amber-500"
                        data-testid="needs-redub"
                        tabIndex={0}
                        aria-label="需要重新配音"
                      />
                    </Tooltip>
                  )}
                  <button
                    type="button"
                    className="flex max-w-full min-w-0 items-center gap-0.5 rounded-md px-1 py-0.5 text-[11px] text-ink-2 hover:bg-surface-3"
                    aria-label={`说话人：${speakerLabel(speakers, item.speakerId) || '未指定'}`}
                    onClick={(e) => {
                      e.stopPropagation();
                      setMenuFor(item);
                    }}
                  >
                    <span className="truncate">
                      {item.speakerId ? speakerLabel(speakers, item.speakerId) : '未指定'}
                    </span>
                    <ChevronDown className="h-3 w-3 shrink-0" />
                  </button>
                  <div className="ml-auto flex shrink-0 items-center" onClick={(e) => e.stopPropagation()}>
                    <IconButton
                      label="试听原声"
                      className="h-6 w-6"
                      disabled={!item.originAudioPath}
                      onClick={() => preview(item, 'origin')}
                    >
                      <Play className="h-3.5 w-3.5" />
                    </IconButton>
                    {dubbed && (
                      <IconButton label="试听配音" className="h-6 w-6" onClick={() => preview(item, 'dubbing')}>
                        <Volume2 className="h-3.5 w-3.5" />
                      </IconButton>
                    )}
                    {!dubbing && (
                      <IconButton label="分割此片段" className="h-6 w-6" onClick={() => setSplitting(item)}>
                        <Scissors className="h-3.5 w-3.5" />
                      </IconButton>
                    )}
                    {dubbed && (
                      <IconButton
                        label="复原为原音（撤销配音）"
                        className="h-6 w-6"
                        disabled={restoreBlocked}
                        onClick={() => void restore(item)}
                      >
                        <RotateCcw className="h-3.5 w-3.5" />
                      </IconButton>
                    )}
                  </div>
                </div>
                <div className={cx('space-y-1', tickable ? 'pl-[2.6rem]' : 'pl-[1.6rem]')}>
                  <TextLine
                    label="原"
                    editLabel="编辑原文"
                    text={item.textOriginal}
                    editable={!dubbing}
                    editing={editing?.id === item.id && editing.field === 'textOriginal'}
                    onEdit={() => setEditing({ id: item.id, field: 'textOriginal' })}
                    onSave={(t) => saveText(item, 'textOriginal', t)}
                    onCancel={() => setEditing(null)}
                    testId="row-original"
                  />
                  <TextLine
                    label="译"
                    editLabel="编辑译文"
                    text={item.textTranslated}
                    editable
                    editing={editing?.id === item.id && editing.field === 'textTranslated'}
                    onEdit={() => setEditing({ id: item.id, field: 'textTranslated' })}
                    onSave={(t) => saveText(item, 'textTranslated', t)}
                    onCancel={() => setEditing(null)}
                    testId="row-translated"
                  />
                </div>
              </div>
            );
          })
        )}
      </div>
      <SpeakerMenu
        open={!!menuFor}
        onClose={() => setMenuFor(null)}
        speakers={speakers}
        current={menuFor?.speakerId ?? ''}
        onChoose={(s) => menuFor && assignSpeaker(menuFor, s)}
        onRename={(s, name) => void renameSpeaker(s, name)}
        onAdd={(name) => menuFor && addSpeaker(menuFor, name)}
      />
      <SplitDialog project={project} item={splitting} serviceMode={serviceMode} onClose={() => setSplitting(null)} />
    </div>
  );
}
