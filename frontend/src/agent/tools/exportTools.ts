// Exports: a finished video (queued, then waited for), a whole series (the user picks the folder),
// an SRT file and a Jianying draft.
import { z } from 'zod';
import { ExportSRT, ExportSeries, ExportToJianying, ExportVideo, GetProject } from '../../bridge';
import type { SubtitleStyle } from '../../types/models';
import type { ExportOptions } from '../../bridge/exportMethods';
import { exportSubtitleStyle } from '../../screens/export/exportLogic';
import { waitForExportDone } from '../workflows/wait';
import { defineTool, fileName, progressReporter, textResult } from './common';

const exportArgs = {
  format: z.enum(['mp4', 'mov', 'webm']).optional().describe('Container, mp4 by default'),
  burnSubtitle: z.boolean().optional().describe('Burn the subtitles into the picture; false by default'),
  quality: z.number().optional().describe('0 for automatic (matches the source), else a CRF value from 18 to 28'),
};

// The options of an agent export: what the tool sets, the rest as the application's defaults, and
// for a burn-in the style the editor would burn (the first line's, completed with its defaults).
export function agentExportOptions(
  a: { format?: string; burnSubtitle?: boolean; quality?: number },
  style?: Partial<SubtitleStyle>,
): ExportOptions {
  return {
    format: a.format || 'mp4',
    burnSubtitle: a.burnSubtitle ?? false,
    useOriginalAudio: false,
    exportSubtitleFile: false,
    subtitleStyle: exportSubtitleStyle(style),
    videoCodec: '',
    audioCodec: '',
    quality: a.quality ?? 0,
    outputPath: '',
  };
}

export const exportVideoTool = defineTool({
  name: 'export_video',
  label: 'Export video',
  description:
    'Export the finished video of a dubbed language child project; waits for the export task and pushes progress, then returns the output path. Subtitles are burnt in only when burnSubtitle is true. Writes a file, so the user is asked to confirm.',
  schema: z.object({ projectId: z.string().describe('Language child project id'), ...exportArgs }),
  run: async (a, { signal, onUpdate }) => {
    const project = await GetProject(a.projectId);
    const taskId = await ExportVideo(a.projectId, agentExportOptions(a, project.subtitles?.[0]?.style));
    const task = await waitForExportDone(taskId, { signal, onProgress: progressReporter(onUpdate) });
    const output = task.outputPath;
    return textResult(`Export done: ${output || taskId}.`, {
      progress: 100,
      status: 'completed',
      projectId: a.projectId,
      artifacts: output ? [{ name: fileName(output), outputPath: output }] : [],
    });
  },
});

export const exportSeriesTool = defineTool({
  name: 'export_series',
  label: 'Export series',
  description:
    "Export every episode of a series in every target language into a folder the user picks in a dialog; returns once the export has started. Needs the user's confirmation.",
  schema: z.object({ seriesId: z.string().describe('Series id'), ...exportArgs }),
  run: async (a) => {
    // A cancelled folder dialog rejects with "未选择导出目录", which reaches the model as it is.
    await ExportSeries(a.seriesId, agentExportOptions(a));
    return textResult(`Series export started for ${a.seriesId}.`, { seriesId: a.seriesId });
  },
});

export const exportSRTTool = defineTool({
  name: 'export_srt',
  label: 'Export SRT',
  description: 'Write an SRT subtitle file of a project, in the source text ("source", the default) or a language.',
  schema: z.object({
    projectId: z.string().describe('Project id'),
    lang: z.string().optional().describe('"source" (default) or a language code'),
  }),
  run: async (a) => {
    const result = await ExportSRT(a.projectId, a.lang || 'source');
    return textResult(`SRT exported for ${a.projectId}.`, { projectId: a.projectId, result });
  },
});

// The local AI server makes a folder named after the draft: the application takes one plain name
// only (no separator, drive mark or control character, not dots and spaces alone), as the
// confirmation does before the user is asked.
export const DRAFT_NAME_TEXT = '剪映草稿名称只能是一个名称，不能包含文件夹或路径';

export function isPlainName(name: string): boolean {
  let onlyDotsAndSpaces = true;
  for (const c of name) {
    const code = c.codePointAt(0) ?? 0;
    if (c === '/' || c === '\\' || c === ':' || code < 0x20 || code === 0x7f) return false;
    if (c !== '.' && c !== ' ') onlyDotsAndSpaces = false;
  }
  return !onlyDotsAndSpaces;
}

// Why the application would refuse a draft name the model gave; undefined when it would not (an
// empty name leaves the naming to the server).
export function draftNameProblem(name: unknown): string | undefined {
  return typeof name === 'string' && name !== '' && !isPlainName(name) ? `${DRAFT_NAME_TEXT}: ${name}` : undefined;
}

export const exportToJianyingTool = defineTool({
  name: 'export_to_jianying',
  label: 'Export to JianYing',
  description:
    'Write a draft of the project for the video editor JianYing and return the draft path. Writes files, so the user is asked to confirm.',
  schema: z.object({
    projectId: z.string().describe('Project id'),
    projectName: z
      .string()
      .optional()
      .describe('Draft name, one plain name (no "/", "\\" or ":"); the project name when empty'),
    fontSize: z.number().optional().describe('Subtitle font size; 0 for the default'),
  }),
  precheck: (raw) => {
    const problem = draftNameProblem(raw.projectName);
    if (problem) throw new Error(problem);
  },
  run: async (a) => {
    const path = await ExportToJianying(a.projectId, a.projectName ?? '', a.fontSize ?? 0);
    return textResult(`JianYing draft exported: ${path}.`, {
      projectId: a.projectId,
      artifacts: path ? [{ name: fileName(path), outputPath: path }] : [],
    });
  },
});
