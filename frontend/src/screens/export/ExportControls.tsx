// The export controls of the editor header: the export menu (all languages or one, dubbed or with
// the original voice), the Jianying draft button, the subtitle files and the project folder, and
// the dialogs that show their results.
import { useEffect } from 'react';
import {
  CheckCircle2,
  ChevronDown,
  Clock,
  Download,
  FileText,
  FolderOpen,
  Loader2,
  Scissors,
  XCircle,
} from 'lucide-react';
import { subscribe } from '../../bridge';
import type { ExportStatusEvent } from '../../bridge/exportMethods';
import { Button, Dialog, IconButton, Menu, MenuItem, MenuLabel, MenuSeparator, Tooltip, cx } from '../../components/ui';
import { showExportedFile, useExportStore } from '../../stores/exportStore';
import type { Project } from '../../types/models';
import { useLanguageNames } from '../dubbing/LanguageBar';
import { EXPORT_MODES, baseName, type BatchRow } from './exportLogic';

// Subscribes to the export events while the header is shown; the state goes with the header.
function useExportEvents() {
  useEffect(() => {
    const offStatus = subscribe('export:status', (...data: unknown[]) => {
      useExportStore.getState().onStatus(data[0] as ExportStatusEvent);
    });
    // Completion is already carried by export:status.
    const offCompleted = subscribe('export:completed', () => {});
    return () => {
      offStatus();
      offCompleted();
      useExportStore.getState().reset();
    };
  }, []);
}

function ExportMenu({ project, main }: { project: Project | null; main: Project | null }) {
  const exporting = useExportStore((s) => s.exporting);
  const progress = useExportStore((s) => s.progress);
  const message = useExportStore((s) => s.message);
  const nameOf = useExportStore((s) => s.nameOf);
  const store = useExportStore.getState;
  const children = main?.langChildren ?? [];
  const trigger = (
    <Button
      size="sm"
      variant="primary"
      disabled={exporting || !project}
      data-testid="export-button"
      className={cx('relative overflow-hidden', exporting && 'max-w-[16rem] disabled:opacity-90')}
    >
      {exporting ? <Loader2 className="h-4 w-4 shrink-0 animate-spin" /> : <Download className="h-4 w-4 shrink-0" />}
      <span className="truncate" data-testid="export-button-text">
        {exporting ? `${message || '导出中'}... ${progress}%` : '导出'}
      </span>
      {!exporting && <ChevronDown className="h-3.5 w-3.5 shrink-0" />}
      {exporting && (
        <span className="absolute inset-x-0 bottom-0 h-0.5 bg-white/25" aria-hidden="true">
          <span className="block h-full bg-white transition-[width] duration-300" style={{ width: `${progress}%` }} />
        </span>
      )}
    </Button>
  );
  return (
    <Menu trigger={trigger} label="导出" testId="export-menu">
      <MenuLabel className="text-[11px] text-ink-3">导出模式 · 均附带 SRT 字幕文件</MenuLabel>
      {EXPORT_MODES.map((m) => (
        <MenuItem
          key={m.id}
          onSelect={() => void (children.length ? store().exportAllLanguages(m.id) : store().exportCurrent(m.id))}
        >
          <span data-testid={`export-mode-${m.id}`}>
            {m.label}
            {children.length > 0 && ` · 全部语种 (${children.length})`}
          </span>
        </MenuItem>
      ))}
      {children.length > 0 &&
        EXPORT_MODES.map((m) => (
          <div key={m.id}>
            <MenuSeparator />
            <MenuLabel className="text-[11px] text-ink-3">按语种导出（{m.label}）</MenuLabel>
            {children.map((c) => (
              <MenuItem key={c.projectId} onSelect={() => void store().exportLanguage(c, m.id)}>
                <span data-testid={`export-${m.id}-${c.lang}`}>{nameOf(c.lang)}</span>
              </MenuItem>
            ))}
          </div>
        ))}
    </Menu>
  );
}

function DraftControl({ project, main }: { project: Project | null; main: Project | null }) {
  const busy = useExportStore((s) => s.draftBusy);
  const nameOf = useExportStore((s) => s.nameOf);
  const store = useExportStore.getState;
  const children = main?.langChildren ?? [];
  const label = busy ? '导出中...' : '剪映';
  if (children.length === 0) {
    return (
      <Tooltip content="导出为剪映草稿">
        <Button
          size="sm"
          variant="ghost"
          disabled={busy || !project}
          onClick={() => void store().exportDraft()}
          data-testid="draft-button"
        >
          <Scissors className="h-4 w-4" /> {label}
        </Button>
      </Tooltip>
    );
  }
  return (
    <Menu
      label="剪映草稿（多语种）"
      testId="draft-menu"
      trigger={
        <Button
          size="sm"
          variant="ghost"
          disabled={busy || !project}
          data-testid="draft-button"
          title="剪映草稿（多语种）"
        >
          <Scissors className="h-4 w-4" /> {label}
          <ChevronDown className="h-3.5 w-3.5" />
        </Button>
      }
    >
      <MenuItem onSelect={() => void store().exportDraftAll()}>全部语种导出 ({children.length})</MenuItem>
      <MenuSeparator />
      <MenuLabel className="text-[11px] text-ink-3">按语种导出</MenuLabel>
      {children.map((c) => (
        <MenuItem key={c.projectId} onSelect={() => void store().exportDraftLanguage(c)}>
          {nameOf(c.lang)}
        </MenuItem>
      ))}
    </Menu>
  );
}

function RowState({ row }: { row: BatchRow }) {
  if (row.status === 'completed') {
    return (
      <span className="inline-flex items-center gap-1 text-emerald-600 dark:text-emerald-400">
        <CheckCircle2 className="h-3.5 w-3.5" /> 成功
      </span>
    );
  }
  if (row.status === 'failed') {
    return (
      <Tooltip content={row.error}>
        <span tabIndex={0} className="inline-flex items-center gap-1 text-red-600 dark:text-red-400">
          <XCircle className="h-3.5 w-3.5" /> 失败
        </span>
      </Tooltip>
    );
  }
  if (row.status === 'exporting') return <span className="font-mono text-ink-2">{row.progress}%</span>;
  return (
    <span className="inline-flex items-center gap-1 text-ink-3">
      <Clock className="h-3.5 w-3.5" /> 等待中
    </span>
  );
}

function ResultDialog() {
  const result = useExportStore((s) => s.result);
  const rows = useExportStore((s) => s.rows);
  const lastAllMode = useExportStore((s) => s.lastAllMode);
  const saving = useExportStore((s) => s.saving);
  const store = useExportStore.getState;
  const canSaveAll = !!lastAllMode && result.success && rows.length > 1;
  return (
    <Dialog
      open={result.shown}
      onClose={() => store().closeResult()}
      closeDisabled={saving}
      title={result.success ? '导出完成' : '导出失败'}
      icon={
        result.success ? (
          <CheckCircle2 className="h-4 w-4 text-emerald-500" />
        ) : (
          <XCircle className="h-4 w-4 text-red-500" />
        )
      }
      testId="export-result"
      width="max-w-xl"
      footer={
        <div className="flex justify-end gap-2">
          {canSaveAll && (
            <Button
              variant="secondary"
              disabled={saving}
              onClick={() => void store().saveAllResults()}
              data-testid="export-save-all"
            >
              {saving ? '正在保存…' : '把所有视频另存为'}
            </Button>
          )}
          <Button variant="primary" disabled={saving} onClick={() => store().closeResult()}>
            关闭
          </Button>
        </div>
      }
    >
      <p className="text-sm whitespace-pre-line text-ink" data-testid="export-result-message">
        {result.message}
      </p>
      {rows.length > 0 ? (
        <ul className="mt-4 divide-y divide-line rounded-lg border border-line" data-testid="export-result-rows">
          {rows.map((r) => (
            <li key={r.projectId} className="flex items-center gap-3 px-3 py-2 text-xs" data-testid="export-result-row">
              <span className="w-24 shrink-0 truncate font-medium text-ink">{r.langName}</span>
              <RowState row={r} />
              {r.status === 'completed' && r.filePath && (
                <>
                  <span className="min-w-0 flex-1 truncate font-mono text-[11px] text-ink-3" title={r.filePath}>
                    {baseName(r.filePath)}
                  </span>
                  <Button size="sm" variant="ghost" onClick={() => void showExportedFile(r.filePath!)}>
                    <FolderOpen className="h-3.5 w-3.5" /> 打开文件夹
                  </Button>
                </>
              )}
            </li>
          ))}
        </ul>
      ) : (
        result.success &&
        result.filePath && (
          <div className="mt-4 flex items-center gap-3 rounded-lg border border-line bg-surface-2 px-3 py-2">
            <div className="min-w-0 flex-1" title={result.filePath}>
              <div className="truncate text-sm font-medium text-ink">{baseName(result.filePath)}</div>
              <div className="truncate font-mono text-[11px] text-ink-3" data-testid="export-result-path">
                {result.filePath}
              </div>
            </div>
            <Button
              size="sm"
              variant="secondary"
              onClick={() => {
                void showExportedFile(result.filePath);
                store().closeResult();
              }}
            >
              <FolderOpen className="h-3.5 w-3.5" /> 打开文件夹
            </Button>
          </div>
        )
      )}
    </Dialog>
  );
}

function SubtitleResultDialog() {
  const { open, rows } = useExportStore((s) => s.subtitleResult);
  const nameOf = useExportStore((s) => s.nameOf);
  const store = useExportStore.getState;
  const fileCount = rows.reduce((n, r) => n + r.files.length, 0);
  return (
    <Dialog
      open={open}
      onClose={() => store().closeSubtitleResult()}
      title="字幕导出结果"
      icon={<FileText className="h-4 w-4 text-accent" />}
      testId="subtitle-export-result"
      width="max-w-xl"
      footer={
        <div className="flex justify-end">
          <Button variant="primary" onClick={() => store().closeSubtitleResult()}>
            关闭
          </Button>
        </div>
      }
    >
      <p className="text-sm text-ink">
        共 {rows.length} 个语种项目，已导出 {fileCount} 个 SRT 文件。
      </p>
      <ul className="mt-3 space-y-3">
        {rows.map((r, i) => (
          <li key={`${r.tgtLang}-${i}`} className="rounded-lg border border-line bg-surface-2 p-3 text-xs">
            <div className="font-medium text-ink">
              {nameOf(r.srcLang)} → {nameOf(r.tgtLang)}
            </div>
            {r.files.map((f) => (
              <div key={f.path} className="mt-2 flex items-center gap-2">
                <span className="shrink-0 text-ink-2">
                  {f.kind === 'source' ? '原文字幕' : '译文字幕'} ·{' '}
                  {nameOf(f.kind === 'source' ? r.srcLang : r.tgtLang)}
                </span>
                <span className="min-w-0 flex-1 truncate font-mono text-[11px] text-ink-3" title={f.path}>
                  {f.path}
                </span>
                <Button size="sm" variant="ghost" onClick={() => void showExportedFile(f.path)}>
                  <FolderOpen className="h-3.5 w-3.5" /> 打开文件夹
                </Button>
              </div>
            ))}
            {r.files.length === 1 && !r.error && (
              <p className="mt-2 text-ink-3">
                {r.files[0].kind === 'source' ? '无译文，仅导出原文。' : '无原文，仅导出译文。'}
              </p>
            )}
            {r.error && <p className="mt-2 text-red-600 dark:text-red-400">{r.error}</p>}
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

export function ExportControls({ project, main }: { project: Project | null; main: Project | null }) {
  useExportEvents();
  const nameOf = useLanguageNames();
  useEffect(() => useExportStore.getState().setNameOf(nameOf), [nameOf]);
  const subtitlesBusy = useExportStore((s) => s.subtitlesBusy);
  const store = useExportStore.getState;
  return (
    <>
      <IconButton
        label="打开工程文件夹"
        className="h-8 w-8"
        disabled={!project}
        onClick={() => void store().openProjectFolder()}
        data-testid="open-project-folder"
      >
        <FolderOpen className="h-4 w-4" />
      </IconButton>
      <Tooltip content="导出所有语种已有的原文和译文 SRT 字幕">
        <Button
          size="sm"
          variant="ghost"
          disabled={subtitlesBusy || !project}
          onClick={() => void store().exportSubtitleFiles()}
          data-testid="export-subtitles"
        >
          <FileText className="h-4 w-4" /> {subtitlesBusy ? '导出字幕中…' : '导出字幕'}
        </Button>
      </Tooltip>
      <DraftControl project={project} main={main} />
      <ExportMenu project={project} main={main} />
      <ResultDialog />
      <SubtitleResultDialog />
    </>
  );
}
