// One pipeline step per tool: analysis, a series batch run, translation, subtitle edits, dubbing,
// single-segment and per-speaker re-dubbing, and the dubbing reset. The long ones wait by polling.
import { z } from 'zod';
import {
  AnalyzeVideoMultiLang,
  CancelDubbing,
  CloneBySpeaker,
  GetProject,
  RegenerateSegmentWithParams,
  StartSeriesAIProcess,
  TranslateAllLanguages,
  TranslateProject,
  UpdateSubtitle,
} from '../../bridge';
import type { SubtitleChanges } from '../../bridge/subtitleMethods';
import type { Project } from '../../types/models';
import {
  ANALYSIS_BUSY_STATUSES,
  DEFAULT_WAIT_LIMIT_MS,
  cancelDubbingQuietly,
  isAbortError,
  sleep,
  startDubbing,
  waitForDubbingDone,
  waitForProjectState,
  waitForTranslationDone,
} from '../workflows/wait';
import type { AgentToolUpdate } from '../types';
import { defineTool, progressReporter, reportProgress, textResult, type SimpleProgress } from './common';

export const SOURCE_NOT_CONFIRMED = '开始识别前需要用户确认视频源语种，不能根据聊天语言推断';
const TRANSLATION_SOURCE = 'user_config';

const serviceModeArg = z.string().describe('local or remote; chosen by the user, never inferred');

export const analyzeVideoTool = defineTool({
  name: 'analyze_video',
  label: 'Analyze video',
  description:
    'Separate voice from background and recognise speech and speakers of a project, then make one language child per target language; waits until the analysis ends and pushes progress. sourceLanguageConfirmed must be true only when the user stated the source language or the project already stores it; never infer it from the chat language. For a full translation request use process_video_project instead.',
  schema: z.object({
    projectId: z.string().describe('Project id'),
    srcLang: z.string().describe('Language spoken in the video (code)'),
    sourceLanguageConfirmed: z.boolean().describe('True only when the user confirmed the source language'),
    tgtLangs: z.array(z.string()).describe('Target language codes'),
    serviceMode: serviceModeArg,
    asrProvider: z.string().optional().describe('Speech-recognition provider; empty for the default'),
    separationBackend: z.string().optional().describe('qk-s01 (default), or qk-s02 to remove background music as well'),
    speakerNum: z.number().optional().describe('Number of speakers; 0 for automatic'),
  }),
  precheck: (raw) => {
    if (raw.sourceLanguageConfirmed !== true) throw new Error(SOURCE_NOT_CONFIRMED);
  },
  run: async (a, { signal, onUpdate }) => {
    await AnalyzeVideoMultiLang(
      a.projectId,
      a.srcLang,
      a.tgtLangs,
      a.serviceMode,
      a.asrProvider ?? '',
      a.separationBackend || 'qk-s01',
      a.speakerNum ?? 0,
    );
    await waitForProjectState(a.projectId, ANALYSIS_BUSY_STATUSES, { signal, onProgress: progressReporter(onUpdate) });
    return textResult(`Analysis done for project ${a.projectId}.`, { progress: 100, projectId: a.projectId });
  },
});

export const startSeriesProcessTool = defineTool({
  name: 'start_series_process',
  label: 'Start series process',
  description:
    'Start the batch run of a series (separation, recognition, translation and dubbing of every episode in every target language) and return at once. For a folder of episodes use process_video_directory instead, which also follows the run and exports.',
  schema: z.object({
    seriesId: z.string().describe('Series id'),
    srcLang: z.string().describe('Source language code'),
    tgtLangs: z.array(z.string()).describe('Target language codes'),
    dubbingModel: z.string().optional().describe('Dubbing model id supporting every target'),
    serviceMode: serviceModeArg,
    asrProvider: z.string().optional(),
    llmProvider: z.string().optional().describe('Translation LLM provider'),
    speakerNum: z.number().optional().describe('0 for automatic'),
  }),
  run: async (a) => {
    await StartSeriesAIProcess(
      a.seriesId,
      a.srcLang,
      a.tgtLangs,
      a.dubbingModel ?? '',
      a.serviceMode,
      a.asrProvider ?? '',
      a.llmProvider ?? '',
      a.speakerNum ?? 0,
    );
    return textResult(`Series process started for ${a.seriesId}.`, { seriesId: a.seriesId });
  },
});

const translateArgs = z.object({
  projectId: z.string().describe('Project id'),
  provider: z.string().optional().describe('Translation LLM provider; empty for the configured one'),
  serviceMode: serviceModeArg,
});

export const translateProjectTool = defineTool({
  name: 'translate_project',
  label: 'Translate project',
  description:
    'Translate the subtitles of one language child project into its target language; waits until the translation ends and pushes progress.',
  schema: translateArgs,
  run: async (a, { signal, onUpdate }) => {
    await TranslateProject(a.projectId, a.provider ?? '', a.serviceMode, TRANSLATION_SOURCE);
    const p = await waitForTranslationDone(a.projectId, { signal, onProgress: progressReporter(onUpdate) });
    return textResult(`Translation done for project ${a.projectId} (${p.srcLang}→${p.tgtLang}).`, {
      progress: 100,
      projectId: a.projectId,
      lang: p.tgtLang,
    });
  },
});

export const translateAllLanguagesTool = defineTool({
  name: 'translate_all_languages',
  label: 'Translate all languages',
  description: 'Translate every language child of a main project; waits for each language in turn and pushes progress.',
  schema: translateArgs,
  run: async (a, { signal, onUpdate }) => {
    await TranslateAllLanguages(a.projectId, a.provider ?? '', a.serviceMode, TRANSLATION_SOURCE);
    const main = await GetProject(a.projectId);
    const children = main.langChildren ?? [];
    const n = children.length;
    for (let k = 0; k < n; k++) {
      const child = children[k];
      await waitForTranslationDone(child.projectId, {
        signal,
        onProgress: (p) =>
          reportProgress(onUpdate, {
            progress: ((k + p.progress / 100) / n) * 100,
            status: p.status,
            message: `[${k + 1}/${n}] ${child.lang}：${p.message}`,
          }),
      });
    }
    return textResult(`Translated ${n} language project(s) for ${a.projectId}.`, {
      progress: 100,
      projectId: a.projectId,
    });
  },
});

export const updateSubtitleTool = defineTool({
  name: 'update_subtitle',
  label: 'Update subtitle',
  description:
    'Change fields of one subtitle segment (textOriginal, textTranslated, startTime, endTime, speakerId, speakerName, style). Changed text or times need the segment re-dubbed afterwards.',
  schema: z.object({
    projectId: z.string().describe('Project id'),
    subtitleId: z.string().describe('Subtitle segment id'),
    updates: z.record(z.string(), z.unknown()).describe('Fields to change and their new values'),
  }),
  run: async (a) => {
    await UpdateSubtitle(a.projectId, a.subtitleId, a.updates as SubtitleChanges);
    return textResult(`Updated subtitle ${a.subtitleId}.`, { projectId: a.projectId });
  },
});

// Follows a dubbing run this tool started. GenerateDubbingWithMode answers only when the run has
// ended; until it answers or the project is seen `dubbing`, a `dubbed` status is the previous run's
// and says nothing about this one.
async function waitForOwnDubbing(
  projectId: string,
  start: ReturnType<typeof startDubbing>,
  signal: AbortSignal,
  onUpdate: AgentToolUpdate,
): Promise<Project> {
  let seenRunning = false;
  const deadline = Date.now() + DEFAULT_WAIT_LIMIT_MS;
  const report = (p: SimpleProgress) => {
    if (p.status === 'dubbing') seenRunning = true;
    if (p.status === 'dubbed' && !start.settled && !seenRunning) return;
    reportProgress(onUpdate, p);
  };
  for (;;) {
    const project = await waitForDubbingDone(projectId, {
      signal,
      start,
      onProgress: report,
      timeoutMs: Math.max(0, deadline - Date.now()),
    });
    if (start.settled || seenRunning) return project;
    await sleep(2_000, signal);
  }
}

export const generateDubbingTool = defineTool({
  name: 'generate_dubbing',
  label: 'Generate dubbing',
  description:
    'Dub every speech segment of a language child project with cloned voices after its segments are translated; waits until dubbing ends and pushes progress. speakerMapping maps speaker ids to dubbing model ids (empty for the default model).',
  schema: z.object({
    projectId: z.string().describe('Language child project id'),
    model: z.string().describe('Dubbing model id, such as qk-v01'),
    speakerMapping: z.record(z.string(), z.string()).describe('Speaker id to dubbing model id'),
    mode: z.string().optional().describe('Service mode, local by default'),
    enableFineDubbing: z.boolean().optional(),
    enableLipsync: z.boolean().optional(),
  }),
  run: async (a, { signal, onUpdate }) => {
    const start = startDubbing({
      projectId: a.projectId,
      model: a.model,
      speakerModels: a.speakerMapping,
      serviceMode: a.mode || 'local',
      enableFineDubbing: a.enableFineDubbing ?? false,
      enableLipsync: a.enableLipsync ?? false,
    });
    try {
      await waitForOwnDubbing(a.projectId, start, signal, onUpdate);
    } catch (e) {
      // CancelDubbing resets the project; a clone request already sent keeps running on the server.
      if (isAbortError(e)) await cancelDubbingQuietly(a.projectId);
      throw e;
    }
    return textResult(`Dubbing done for project ${a.projectId}.`, { progress: 100, projectId: a.projectId });
  },
});

export const regenerateSegmentTool = defineTool({
  name: 'regenerate_segment',
  label: 'Regenerate segment',
  description:
    "Re-dub one subtitle segment with the given dubbing model, keeping the segment's texts, times and speaker as stored (edit them first with update_subtitle).",
  schema: z.object({
    projectId: z.string().describe('Project id'),
    subtitleId: z.string().describe('Subtitle segment id'),
    model: z.string().describe('Dubbing model id'),
  }),
  run: async (a) => {
    // Nothing is flagged as modified, so the stored texts, times and speaker are what gets dubbed.
    await RegenerateSegmentWithParams(a.projectId, a.subtitleId, { model: a.model, serviceMode: 'local' });
    return textResult(`Regenerated segment ${a.subtitleId}.`, { projectId: a.projectId });
  },
});

export const cloneBySpeakerTool = defineTool({
  name: 'clone_by_speaker',
  label: 'Clone by speaker',
  description: 'Re-dub every segment of one speaker with one dubbing model.',
  schema: z.object({
    projectId: z.string().describe('Project id'),
    speakerId: z.string().describe('Speaker id'),
    model: z.string().describe('Dubbing model id'),
    enableFineDubbing: z.boolean().optional(),
  }),
  run: async (a) => {
    await CloneBySpeaker(a.projectId, a.speakerId, a.model, a.enableFineDubbing ?? false, false, '', false, '');
    return textResult(`Cloned dubbing for speaker ${a.speakerId}.`, { projectId: a.projectId });
  },
});

export const cancelDubbingTool = defineTool({
  name: 'cancel_dubbing',
  label: 'Cancel dubbing',
  description: 'Reset a project left in the dubbing (or failed) state so that dubbing can be started again.',
  schema: z.object({ projectId: z.string().describe('Project id') }),
  run: async (a) => {
    await CancelDubbing(a.projectId);
    return textResult(`Cancelled dubbing for ${a.projectId}.`, { projectId: a.projectId });
  },
});
