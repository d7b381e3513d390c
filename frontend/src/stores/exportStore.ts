// The export state of the editor header: video exports queued for the export worker and followed
// through export:status (matched by project, never by task id), drafts of the outside editor,
// subtitle files, and the two result dialogs. It lives as long as the header: the header resets
// it when it goes, and exports still running in the application are then no longer shown.
import { create } from 'zustand';
import {
  ExportSRT,
  ExportToJianying,
  ExportToJianyingBatch,
  ExportVideo,
  type ExportStatusEvent,
  type SubtitleExportFile,
  type SubtitleFilesResult,
} from '../bridge/exportMethods';
import { SaveLipSyncResult, SelectDirectory } from '../bridge/lipsyncMethods';
import { GetProject, OpenFileInExplorer, OpenProjectFolder } from '../bridge/methods';
import { errorText } from '../bridge/runtime';
import { toast } from '../lib/toast';
import {
  DRAFT_FONT_SIZE,
  baseName,
  exportOptionsFor,
  hasDubbing,
  hasSubtitlesFor,
  jianyingBatchRows,
  jianyingBatchSummary,
  joinPath,
  missingDubbingText,
  redubExportQuestion,
  srtBesideVideo,
  srtName,
  videoBatchSummary,
  type BatchRow,
  type ExportMode,
  type ExportResult,
} from '../screens/export/exportLogic';
import type { LangChild, Project } from '../types/models';
import { linesToRedub } from '../lib/redub';
import { showAlert, showConfirm } from './dialogStore';
import { saveProjectCopy } from './projectSave';
import { useProjectStore } from './projectStore';

export interface SubtitleResultRow {
  srcLang: string;
  tgtLang: string;
  files: SubtitleExportFile[];
  error: string;
}

interface ExportState {
  exporting: boolean;
  progress: number;
  message: string;
  // 0 for a single export, the number of languages for an all-language one.
  expected: number;
  rows: BatchRow[];
  // Projects whose export:status events this export follows.
  watched: string[];
  result: ExportResult & { shown: boolean };
  lastAllMode: ExportMode | null;
  saving: boolean;
  draftBusy: boolean;
  subtitlesBusy: boolean;
  subtitleResult: { open: boolean; rows: SubtitleResultRow[] };
  // Display name of a language code (the header's clone-language names).
  nameOf: (code: string) => string;

  setNameOf: (nameOf: (code: string) => string) => void;
  exportCurrent: (mode: ExportMode) => Promise<void>;
  exportLanguage: (child: LangChild, mode: ExportMode) => Promise<void>;
  exportAllLanguages: (mode: ExportMode) => Promise<void>;
  onStatus: (event: ExportStatusEvent) => void;
  closeResult: () => void;
  saveAllResults: () => Promise<void>;
  exportDraft: () => Promise<void>;
  exportDraftLanguage: (child: LangChild) => Promise<void>;
  exportDraftAll: () => Promise<void>;
  exportSubtitleFiles: () => Promise<void>;
  closeSubtitleResult: () => void;
  openProjectFolder: () => Promise<void>;
  reset: () => void;
}

const NO_RESULT = { shown: false, success: false, message: '', filePath: '' };

const idle = {
  exporting: false,
  progress: 0,
  message: '',
  expected: 0,
  rows: [] as BatchRow[],
  watched: [] as string[],
  result: NO_RESULT,
  lastAllMode: null as ExportMode | null,
  saving: false,
  draftBusy: false,
  subtitlesBusy: false,
  subtitleResult: { open: false, rows: [] as SubtitleResultRow[] },
};

const NO_SUBTITLES_CURRENT = '项目还没有翻译字幕，请先执行翻译获取字幕后再导出';
const NO_SUBTITLES_LANGUAGE = '该项目还没有翻译字幕，请先执行翻译获取字幕后再导出';

function editorProjects() {
  const s = useProjectStore.getState();
  return { current: s.currentProject, main: s.mainProject };
}

// The project of a language child: the open project stands for its own child.
async function childProject(child: LangChild): Promise<Project> {
  const { current } = editorProjects();
  if (current && current.id === child.projectId) return current;
  return GetProject(child.projectId);
}

export const useExportStore = create<ExportState>((set, get) => {
  // Queues one export per project, saving the open project first so the worker reads what the
  // editor shows. The first failure ends the exporting state; exports already queued go on.
  async function queue(projects: Project[], mode: ExportMode): Promise<void> {
    for (const p of projects) {
      try {
        const { current } = editorProjects();
        if (current && current.id === p.id) await saveProjectCopy(current);
        await ExportVideo(p.id, exportOptionsFor(p, mode));
      } catch (e) {
        set({ exporting: false, progress: 0, message: '' });
        void showAlert('导出失败: ' + errorText(e));
        return;
      }
    }
  }

  function warnMissingDubbing(projects: Project[], mode: ExportMode) {
    if (mode !== 'normal') return;
    const lacking = projects.filter((p) => !hasDubbing(p)).length;
    if (lacking > 0) toast.info(missingDubbingText(lacking, projects.length), { duration: 4000 });
  }

  // A dubbed export of languages with lines edited since their dubbing goes on only on a yes.
  async function confirmRedub(projects: Project[], names: string[], mode: ExportMode): Promise<boolean> {
    if (mode !== 'normal') return true;
    const question = redubExportQuestion(
      projects.map((p, i) => ({ name: names[i] ?? '', count: linesToRedub(p.subtitles) })),
    );
    return !question || showConfirm(question, { refuseByDefault: true });
  }

  async function commonStart(projects: Project[], mode: ExportMode) {
    warnMissingDubbing(projects, mode);
    set({
      exporting: true,
      progress: 0,
      message: '正在排队导出',
      expected: 0,
      rows: [],
      watched: projects.map((p) => p.id),
      result: NO_RESULT,
    });
    await queue(projects, mode);
  }

  function showResult(result: ExportResult) {
    set({ result: { ...result, shown: true } });
  }

  function draftFailed(e: unknown) {
    set({ rows: [] });
    showResult({ success: false, message: '导出剪映草稿失败: ' + errorText(e), filePath: '' });
    toast.error(errorText(e));
  }

  async function draftOne(projectId: string, name: string) {
    set({ draftBusy: true, lastAllMode: null });
    try {
      const path = await ExportToJianying(projectId, name, DRAFT_FONT_SIZE);
      set({ rows: [] });
      showResult({ success: true, message: '剪映草稿导出成功！', filePath: path });
      toast.success('剪映草稿已生成');
    } catch (e) {
      draftFailed(e);
    } finally {
      set({ draftBusy: false });
    }
  }

  return {
    ...idle,
    nameOf: (code) => code.toUpperCase(),

    setNameOf: (nameOf) => set({ nameOf }),

    exportCurrent: async (mode) => {
      set({ lastAllMode: null });
      const { current } = editorProjects();
      if (!current) {
        void showAlert('没有加载项目');
        return;
      }
      if (!hasSubtitlesFor(current, mode)) {
        void showAlert(NO_SUBTITLES_CURRENT);
        return;
      }
      if (!(await confirmRedub([current], [''], mode))) return;
      await commonStart([current], mode);
    },

    exportLanguage: async (child, mode) => {
      set({ lastAllMode: null });
      let project: Project;
      try {
        project = await childProject(child);
      } catch (e) {
        void showAlert('加载语种项目失败: ' + errorText(e));
        return;
      }
      if (!hasSubtitlesFor(project, mode)) {
        void showAlert(NO_SUBTITLES_LANGUAGE);
        return;
      }
      if (!(await confirmRedub([project], [get().nameOf(child.lang)], mode))) return;
      await commonStart([project], mode);
    },

    exportAllLanguages: async (mode) => {
      set({ lastAllMode: mode });
      const children = editorProjects().main?.langChildren ?? [];
      let projects: Project[];
      try {
        projects = await Promise.all(children.map(childProject));
      } catch (e) {
        void showAlert('加载语种项目失败: ' + errorText(e));
        return;
      }
      const n = projects.length;
      if (n === 0) return;
      const k = projects.filter((p) => !hasSubtitlesFor(p, mode)).length;
      if (k > 0) {
        void showAlert(`有 ${k}/${n} 个语种还没有翻译字幕，请先执行翻译获取字幕后再导出`);
        return;
      }
      const nameOf = get().nameOf;
      if (
        !(await confirmRedub(
          projects,
          children.map((c) => nameOf(c.lang)),
          mode,
        ))
      )
        return;
      if (n === 1) {
        set({ lastAllMode: null });
        await commonStart(projects, mode);
        return;
      }
      set({
        rows: children.map((c) => ({
          projectId: c.projectId,
          lang: c.lang,
          langName: nameOf(c.lang),
          status: 'pending',
          progress: 0,
        })),
        exporting: true,
        progress: 0,
        message: '正在排队导出',
        expected: n,
        watched: children.map((c) => c.projectId),
        result: NO_RESULT,
      });
      warnMissingDubbing(projects, mode);
      await queue(projects, mode);
    },

    onStatus: (event) => {
      const s = get();
      if (!s.exporting || !event || !s.watched.includes(event.projectId)) return;
      if (event.message) set({ message: event.message });
      if (s.expected > 1) {
        const rows = s.rows.map((r): BatchRow => {
          if (r.projectId !== event.projectId) return r;
          if (event.status === 'completed')
            return { ...r, status: 'completed', progress: 100, filePath: event.resultUrl ?? '' };
          if (event.status === 'failed')
            return { ...r, status: 'failed', progress: 0, error: event.error || '未知错误' };
          return { ...r, status: 'exporting', progress: event.progress ?? 0 };
        });
        const finished = rows.filter((r) => r.status === 'completed' || r.status === 'failed').length;
        if (finished >= s.expected) {
          set({
            rows,
            exporting: false,
            progress: 0,
            message: '',
            result: { ...videoBatchSummary(rows), shown: true },
          });
        } else {
          const mean = rows.reduce((sum, r) => sum + r.progress, 0) / Math.max(1, rows.length);
          set({ rows, progress: Math.round(mean) });
        }
        return;
      }
      set({ progress: event.progress ?? 0 });
      if (event.status === 'completed') {
        set({ exporting: false, progress: 0, message: '' });
        showResult({ success: true, message: '视频导出成功！', filePath: event.resultUrl ?? '' });
      } else if (event.status === 'failed') {
        set({ exporting: false, progress: 0, message: '' });
        showResult({ success: false, message: '导出失败: ' + (event.error || '未知错误'), filePath: '' });
      }
    },

    closeResult: () => set({ result: NO_RESULT, rows: [] }),

    saveAllResults: async () => {
      if (get().saving) return;
      let dir: string;
      try {
        dir = await SelectDirectory('选择所有导出视频的保存文件夹', 'write');
      } catch (e) {
        void showAlert('保存全部导出文件失败：' + errorText(e));
        return;
      }
      if (!dir) return;
      set({ saving: true });
      try {
        let copied = 0;
        for (const row of get().rows) {
          if (row.status !== 'completed' || !row.filePath) continue;
          const name = baseName(row.filePath);
          await SaveLipSyncResult(row.filePath, joinPath(dir, name));
          await SaveLipSyncResult(srtBesideVideo(row.filePath), joinPath(joinPath(dir, '字幕文件'), srtName(name)));
          copied++;
        }
        toast.success(`已保存 ${copied} 个视频，附带 SRT 保存在“字幕文件”子目录`);
      } catch (e) {
        void showAlert('保存全部导出文件失败：' + errorText(e));
      } finally {
        set({ saving: false });
      }
    },

    exportDraft: async () => {
      const { current } = editorProjects();
      if (!current) {
        void showAlert('没有加载项目');
        return;
      }
      set({ draftBusy: true, lastAllMode: null });
      try {
        await saveProjectCopy(current);
      } catch (e) {
        set({ draftBusy: false, rows: [] });
        showResult({ success: false, message: '导出剪映草稿失败: ' + errorText(e), filePath: '' });
        toast.error(errorText(e));
        return;
      }
      await draftOne(current.id, current.name || '未命名项目');
    },

    exportDraftLanguage: async (child) => {
      const { current } = editorProjects();
      const name = current && current.id === child.projectId ? current.name : get().nameOf(child.lang);
      await draftOne(child.projectId, name || '未命名项目');
    },

    exportDraftAll: async () => {
      const children = editorProjects().main?.langChildren ?? [];
      const nameOf = get().nameOf;
      set({ draftBusy: true, lastAllMode: null });
      try {
        const projects = await Promise.all(children.map(childProject));
        const reply = await ExportToJianyingBatch(
          projects.map((p) => p.id),
          projects.map((p) => p.name || '未命名项目'),
        );
        const rows = jianyingBatchRows(
          children.map((c) => ({ projectId: c.projectId, lang: c.lang, langName: nameOf(c.lang) })),
          reply,
        );
        set({ rows });
        showResult(jianyingBatchSummary(rows));
      } catch (e) {
        draftFailed(e);
      } finally {
        set({ draftBusy: false });
      }
    },

    exportSubtitleFiles: async () => {
      const { current, main } = editorProjects();
      if (!current || get().subtitlesBusy) return;
      const children = main?.langChildren ?? [];
      const targets = children.length
        ? children.map((c) => ({ id: c.projectId, lang: c.lang }))
        : [{ id: current.id, lang: current.tgtLang }];
      set({ subtitlesBusy: true });
      try {
        const rows: SubtitleResultRow[] = [];
        for (const t of targets) {
          const row: SubtitleResultRow = { srcLang: current.srcLang, tgtLang: t.lang, files: [], error: '' };
          try {
            const reply = (await ExportSRT(t.id, 'auto')) as SubtitleFilesResult | null;
            row.files = Array.isArray(reply?.files) ? reply.files : [];
            row.error = reply?.error || (row.files.length === 0 ? '没有可导出的字幕' : '');
          } catch (e) {
            row.error = errorText(e);
          }
          rows.push(row);
        }
        set({ subtitleResult: { open: true, rows } });
        if (!rows.some((r) => r.files.length > 0)) toast.error('字幕导出失败，请查看各语种的错误信息');
      } catch (e) {
        toast.error('导出字幕失败：' + errorText(e));
      } finally {
        set({ subtitlesBusy: false });
      }
    },

    closeSubtitleResult: () => set({ subtitleResult: { open: false, rows: [] } }),

    openProjectFolder: async () => {
      const { current, main } = editorProjects();
      if (!current) return;
      const active = main?.langChildren?.find((c) => c.projectId === current.id);
      try {
        await OpenProjectFolder(active?.projectId ?? current.id);
      } catch (e) {
        void showAlert('打开文件夹失败: ' + errorText(e));
      }
    },

    reset: () => set({ ...idle }),
  };
});

// "打开文件夹" of a result: shows the file in the file manager.
export async function showExportedFile(path: string): Promise<void> {
  try {
    await OpenFileInExplorer(path);
  } catch (e) {
    toast.error('打开文件夹失败: ' + errorText(e));
  }
}
