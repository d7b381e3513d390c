// The four tools that run a fixed workflow (one video, a folder of episodes, a digital-human
// lip-sync video, an AI-generated video) and the options query of the AI video. The workflow does
// the work and reports; the tool passes its reports on and turns its result into the final details.
import { z } from 'zod';
import {
  GetDigitalHumanScriptModels,
  GetToneList,
  ListBuiltInVideoGenerationStyleSkills,
  ListVideoGenerationRenderers,
  ResolveTonePath,
} from '../../bridge';
import type { AgentToolDetails, AgentToolUpdate, WorkflowProgress, WorkflowProgressReport } from '../types';
import {
  runLipSyncWorkflow,
  runSeriesWorkflow,
  runVideoGenerationWorkflow,
  runVideoTranslationWorkflow,
  videoTranslationResumeRequest,
} from '../workflows';
import { newRunId } from '../workflows/common';
import { defineTool, fileName, indentedJSON, textResult } from './common';

// A workflow's report as the runtime reads a tool's details: its stages as workflowStages and the
// overall progress as the step's progress.
export function reportDetails(r: WorkflowProgressReport): AgentToolDetails {
  const { stages, ...rest } = r;
  return { ...rest, progress: r.overallProgress, workflowStages: stages };
}

function forwardReports(onUpdate: AgentToolUpdate, keep?: (r: WorkflowProgressReport) => void): WorkflowProgress {
  return (r) => {
    keep?.(r);
    onUpdate(textResult(`${Math.round(r.overallProgress)}% ${r.message}`, reportDetails(r)));
  };
}

const runIdOf = (raw: Record<string, unknown>) =>
  typeof raw.runId === 'string' && raw.runId.trim() !== '' ? raw.runId : newRunId();

const artifact = (outputPath: string) => ({ name: fileName(outputPath) || outputPath, outputPath });

const confirmedSource = z
  .boolean()
  .describe(
    'True only when the user stated the source language (or the attached task parameters give it); never infer it from the chat language',
  );

export const processVideoDirectoryTool = defineTool({
  name: 'process_video_directory',
  label: 'Process video directory',
  description:
    'Primary tool for a folder of episodes: imports every video directly inside the folder as a series, runs separation, recognition, translation and dubbing for every target language, and exports every episode in every language. Runs end to end and waits internally, pushing progress; needs one confirmation from the user. Never chain low-level tools for this. When retrying, pass the series id returned earlier so nothing is imported again.',
  lenient: true,
  schema: z.object({
    dir: z.string().describe('Absolute folder path'),
    seriesId: z.string().optional().describe('Series id of an earlier run of this folder, to resume'),
    srcLang: z.string().describe('Source language code'),
    sourceLanguageConfirmed: confirmedSource,
    tgtLang: z.string().optional().describe('Target language code (when there is one)'),
    tgtLangs: z.array(z.string()).optional().describe('Every confirmed target language code'),
    dubbingModel: z.string().describe('Dubbing model id that supports every target language'),
    serviceMode: z.string().describe('local or remote, chosen by the user'),
    asrProvider: z.string().optional(),
    llmProvider: z.string().optional().describe('Translation LLM provider'),
    speakerNum: z.number().optional().describe('0 for automatic'),
    burnSubtitle: z.boolean().optional().describe('Burn subtitles into the exports (true by default)'),
    format: z.enum(['mp4', 'mov', 'webm']).optional(),
    quality: z.number().optional().describe('0 automatic, else CRF 18-28'),
  }),
  run: async (_a, { signal, onUpdate, raw }) => {
    const runId = runIdOf(raw);
    let last: WorkflowProgressReport | undefined;
    const request = { ...raw, runId } as unknown as Parameters<typeof runSeriesWorkflow>[0];
    const result = await runSeriesWorkflow(
      request,
      signal,
      forwardReports(onUpdate, (r) => (last = r)),
    );
    const details: AgentToolDetails = {
      ...(last ? reportDetails(last) : {}),
      runId,
      kind: 'series',
      title: '剧集多语种处理',
      progress: 100,
      overallProgress: 100,
      stage: 'completed',
      status: result.status,
      message: result.message,
      artifacts: result.artifacts,
      completed: result.completed,
      failed: result.failed,
      total: result.total,
    };
    return textResult(`${result.message}\n${indentedJSON(result)}`, details);
  },
});

export const processVideoProjectTool = defineTool({
  name: 'process_video_project',
  label: 'Process video project',
  description:
    'Primary tool for translating one video: import (or an existing project), separation and recognition, translation, dubbing and export with burnt-in subtitles, end to end. Waits internally and pushes progress; needs one confirmation from the user. Returns the exported file path. Never chain low-level tools for this. Give videoPath for a new video or projectId for an existing project; a retry resumes the stored project without importing again.',
  lenient: true,
  schema: z.object({
    projectId: z.string().optional().describe('Existing project id (instead of videoPath)'),
    videoPath: z.string().optional().describe('Absolute path of a new video'),
    name: z.string().optional().describe('Project name for a new video'),
    srcLang: z.string().describe('Source language code'),
    tgtLang: z.string().describe('Target language code'),
    sourceLanguageConfirmed: confirmedSource,
    dubbingModel: z.string().describe('Dubbing model id supporting the target language'),
    serviceMode: z.string().describe('local or remote, chosen by the user'),
    asrProvider: z.string().optional(),
    translationProvider: z.string().optional().describe('Translation LLM provider'),
    speakerNum: z.number().optional().describe('0 for automatic'),
    speakerMapping: z.record(z.string(), z.string()).optional().describe('Speaker id to dubbing model id'),
    burnSubtitle: z.boolean().optional().describe('Burn subtitles into the export (true by default)'),
    format: z.enum(['mp4', 'mov', 'webm']).optional(),
    quality: z.number().optional().describe('0 automatic, else CRF 18-28'),
  }),
  run: async (_a, { signal, onUpdate, raw }) => {
    const runId = runIdOf(raw);
    const request = { ...raw, runId } as unknown as Parameters<typeof runVideoTranslationWorkflow>[0];
    const result = await runVideoTranslationWorkflow(request, signal, forwardReports(onUpdate));
    const details: AgentToolDetails = {
      runId,
      kind: 'video_translation',
      progress: 100,
      overallProgress: 100,
      stage: 'completed',
      status: 'completed',
      message: `成品已导出：${result.outputPath}`,
      projectId: result.childProjectId,
      lang: result.tgtLang,
      workflowStages: result.stages,
      artifacts: [artifact(result.outputPath)],
      navigationTarget: {
        view: 'translation',
        projectId: result.childProjectId,
        lang: result.tgtLang,
        panel: 'export',
      },
      resumeRequest: videoTranslationResumeRequest(request, runId, result.projectId, result.exportTaskId),
    };
    return textResult(`完整视频工作流已完成，成品路径：${result.outputPath}`, details);
  },
});

export const getAIVideoGenerationOptionsTool = defineTool({
  name: 'get_ai_video_generation_options',
  label: 'Get AI video generation options',
  description:
    'List what an AI-generated video can use: reference voices (pass a voice path as referenceVoicePath), built-in style skills, renderers and the configured LLM models. Call it before generate_ai_video and use only returned values.',
  schema: z.object({}),
  run: async () => {
    const [tones, styleSkills, renderers, llmModels] = await Promise.all([
      GetToneList(),
      ListBuiltInVideoGenerationStyleSkills(),
      ListVideoGenerationRenderers(),
      GetDigitalHumanScriptModels(),
    ]);
    const voices = await Promise.all(
      (tones ?? []).flatMap((category) =>
        (category.voices ?? []).map(async (v) => ({
          name: v.name,
          category: category.category,
          path: await ResolveTonePath(v.path),
        })),
      ),
    );
    return textResult(
      indentedJSON({ voices, styleSkills: styleSkills ?? [], renderers: renderers ?? [], llmModels: llmModels ?? [] }),
    );
  },
});

export const generateAIVideoTool = defineTool({
  name: 'generate_ai_video',
  label: 'Generate AI video',
  description:
    "Generate a narrated video from a topic end to end: script, storyboard, dubbing, visuals, subtitles and composition (review points advance automatically). Waits internally and pushes progress; a new generation needs the user's confirmation. Use only values returned by get_ai_video_generation_options, get_supported_languages and get_clone_models_by_lang. To continue or retry, pass only the projectId of the stored generation project (no confirmation again, no duplicate).",
  lenient: true,
  schema: z.object({
    projectId: z.string().optional().describe('Generation project id to resume'),
    llmProvider: z.string().optional().describe('LLM provider from the returned llmModels'),
    title: z.string().describe('Video title'),
    topic: z.string().describe('What the video is about'),
    style: z.string().optional(),
    styleSkillIds: z.array(z.string()).optional(),
    targetDurationSec: z.number().optional().describe('Target length in seconds, 60 by default'),
    language: z.string().describe('Narration and subtitle language code'),
    dubbingModel: z.string().describe('Dubbing model id'),
    referenceVoicePath: z.string().describe('Reference voice path from the returned voices'),
    rendererMode: z.enum(['auto', 'web', 'manim']).optional(),
  }),
  run: async (_a, { signal, onUpdate, raw }) => {
    const runId = runIdOf(raw);
    const request = { ...raw, runId } as unknown as Parameters<typeof runVideoGenerationWorkflow>[0];
    const result = await runVideoGenerationWorkflow(request, signal, forwardReports(onUpdate));
    return textResult(`AI 视频生成完成，成片路径：${result.outputPath}`, {
      runId,
      kind: 'video_generation',
      title: 'AI 视频生成',
      progress: 100,
      overallProgress: 100,
      stage: 'completed',
      status: 'completed',
      message: `AI 视频已生成：${result.outputPath}`,
      projectId: result.projectId,
      workflowStages: result.stages,
      artifacts: [artifact(result.outputPath)],
      navigationTarget: { view: 'video-generation', projectId: result.projectId },
      resumeRequest: { workflowKind: 'video_generation', runId, projectId: result.projectId },
    });
  },
});

export const generateLipSyncVideoTool = defineTool({
  name: 'generate_lipsync_video',
  label: 'Generate lip-sync video',
  description:
    "Make a digital-human lip-sync video from a face video, either with a narration audio used directly (audioPath) or with a script, or a reference video whose speech becomes the script, dubbed with a reference voice (referenceVoicePath is a voice to clone, not the narration). Waits internally and pushes progress; needs the user's confirmation. Ask only for missing inputs. No subtitles are burnt in. The returned project id is a lip-sync project, never a translation project.",
  lenient: true,
  schema: z.object({
    projectId: z.string().optional().describe('Lip-sync project id to resume'),
    videoPath: z.string().optional().describe('Absolute path of the face video'),
    audioPath: z.string().optional().describe('Narration audio used directly, no cloning'),
    script: z.string().optional().describe('Narration script to dub'),
    contentVideoPath: z.string().optional().describe('Reference video whose speech becomes the script'),
    sourceLanguage: z.string().optional().describe('Language of the script or reference video'),
    language: z.string().optional().describe('Narration language code'),
    asrProvider: z.string().optional(),
    llmProvider: z.string().optional().describe('LLM provider for translating the script'),
    dubbingModel: z.string().optional().describe('Dubbing model id'),
    referenceVoicePath: z.string().optional().describe('Voice to clone for the narration'),
  }),
  run: async (_a, { signal, onUpdate, raw }) => {
    const runId = runIdOf(raw);
    const request = { ...raw, runId } as unknown as Parameters<typeof runLipSyncWorkflow>[0];
    const result = await runLipSyncWorkflow(request, signal, forwardReports(onUpdate));
    return textResult(`对口型视频已生成：${result.outputPath}`, {
      runId,
      kind: 'lipsync',
      title: '数字人对口型',
      progress: 100,
      overallProgress: 100,
      stage: 'completed',
      status: 'completed',
      message: `对口型视频已生成：${result.outputPath}`,
      projectId: result.projectId,
      workflowStages: result.stages,
      artifacts: [artifact(result.outputPath)],
      navigationTarget: result.navigationTarget,
      resumeRequest: { workflowKind: 'lipsync', runId, projectId: result.projectId },
    });
  },
});
