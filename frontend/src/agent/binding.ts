// The composer's confirmed task settings override what the model chose for a tool's arguments, so
// the model cannot change a language, provider or model the user confirmed, nor name another project.
import type { AgentTaskParameters, AgentWorkflow } from './types';

export const TASK_TYPE_MISMATCH_TEXT = '任务类型与已选择的视频不一致，请使用对应的完整处理流程';

export function targetLanguages(p: AgentTaskParameters): string[] {
  const list = (p.tgtLangs?.length ? p.tgtLangs : [p.tgtLang]).map((l) => (l ?? '').trim()).filter(Boolean);
  const unique = [...new Set(list)];
  return p.attachment.kind === 'video' ? unique.slice(0, 1) : unique;
}

export function bindArguments(
  toolName: string,
  args: unknown,
  params: AgentTaskParameters | null | undefined,
  capturedProjectId?: string,
  capturedSeriesId?: string,
): Record<string, unknown> {
  const base: Record<string, unknown> =
    typeof args === 'object' && args !== null && !Array.isArray(args) ? { ...(args as Record<string, unknown>) } : {};
  if (!params) return base;
  const targets = targetLanguages(params);
  const first = targets[0] ?? '';
  const isVideo = params.attachment.kind === 'video';
  switch (toolName) {
    case 'generate_ai_video':
      return { ...base, language: first, dubbingModel: params.dubbingModel, llmProvider: params.translationProvider };
    case 'generate_lipsync_video':
      return {
        ...base,
        ...(isVideo ? { videoPath: params.attachment.path } : {}),
        sourceLanguage: params.srcLang,
        language: first,
        dubbingModel: params.dubbingModel,
        asrProvider: params.asrProvider,
        llmProvider: params.translationProvider,
      };
    case 'translate_project':
    case 'translate_all_languages':
      return {
        ...base,
        provider: params.translationProvider,
        translationSource: 'user_config',
        serviceMode: params.serviceMode,
      };
    case 'analyze_video':
      return {
        ...base,
        srcLang: params.srcLang,
        tgtLangs: targets,
        asrProvider: params.asrProvider,
        speakerNum: params.speakerNum,
        sourceLanguageConfirmed: true,
        serviceMode: params.serviceMode,
      };
    case 'generate_dubbing':
      return { ...base, model: params.dubbingModel, mode: params.serviceMode };
    case 'export_video':
    case 'export_series':
      return { ...base, burnSubtitle: params.burnSubtitle, quality: params.quality };
    case 'start_series_process':
      return {
        ...base,
        srcLang: params.srcLang,
        tgtLangs: targets,
        asrProvider: params.asrProvider,
        llmProvider: params.translationProvider,
        dubbingModel: params.dubbingModel,
        speakerNum: params.speakerNum,
        serviceMode: params.serviceMode,
      };
    case 'process_video_project':
    case 'process_video_directory': {
      const folderTool = toolName === 'process_video_directory';
      if (folderTool === isVideo) throw new Error(TASK_TYPE_MISMATCH_TEXT);
      const out: Record<string, unknown> = {
        ...base,
        srcLang: params.srcLang,
        tgtLang: first,
        sourceLanguageConfirmed: true,
        serviceMode: params.serviceMode,
        asrProvider: params.asrProvider,
        dubbingModel: params.dubbingModel,
        speakerNum: params.speakerNum,
        burnSubtitle: params.burnSubtitle,
        quality: params.quality,
      };
      if (folderTool) {
        Object.assign(out, {
          dir: params.attachment.path,
          tgtLangs: targets,
          files: [...params.attachment.files],
          llmProvider: params.translationProvider,
        });
        delete out.seriesId;
        if (capturedSeriesId) out.seriesId = capturedSeriesId;
      } else {
        Object.assign(out, { videoPath: params.attachment.path, translationProvider: params.translationProvider });
        delete out.projectId;
        if (capturedProjectId) out.projectId = capturedProjectId;
      }
      return out;
    }
    default:
      return base;
  }
}

// The one-video workflow's run and export task are the task's own, never the model's: a call that
// continues the project of the task's stored one-video workflow takes that workflow's run id and
// export task; any other call starts a new run and a new export. (The workflow also checks that a
// stored export task belongs to the project's language child before it waits for it.)
export function bindWorkflowIdentity(
  toolName: string,
  args: Record<string, unknown>,
  workflow: AgentWorkflow | undefined,
): Record<string, unknown> {
  if (toolName !== 'process_video_project') return args;
  const out = { ...args };
  delete out.runId;
  delete out.exportTaskId;
  const resume = workflow?.resumeRequest;
  const projectId = typeof out.projectId === 'string' ? out.projectId.trim() : '';
  const kind = resume?.workflowKind ?? workflow?.kind;
  if (!resume || kind !== 'video_translation' || !projectId || resume.projectId !== projectId) return out;
  const runId = resume.runId || workflow?.id;
  if (runId) out.runId = runId;
  if (resume.exportTaskId) out.exportTaskId = resume.exportTaskId;
  return out;
}
