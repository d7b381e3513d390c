// Read-only tools: projects, series, the two settings the model may know, AI and export progress.
import { z } from 'zod';
import {
  GetAIProgress,
  GetConfig,
  GetExportStatus,
  GetProject,
  GetSeriesProjects,
  ListProjects,
  ListSeries,
} from '../../bridge';
import { defineTool, textResult, withJSON } from './common';
import { summarizeProject } from './projectSummary';

export const listProjectsTool = defineTool({
  name: 'list_projects',
  label: 'List projects',
  description:
    'List every video translation project with a compact summary (id, name, status, languages, analysis steps, subtitle, dubbed-segment and speaker counts).',
  schema: z.object({}),
  run: async () => {
    const projects = await ListProjects();
    return withJSON(`Found ${projects.length} project(s):`, projects.map(summarizeProject), { projects });
  },
});

export const getProjectTool = defineTool({
  name: 'get_project',
  label: 'Get project',
  description:
    'Read one video translation project by id and return its summary: status, media paths, languages, translate step, analysis steps and counts of subtitles, dubbed segments and speakers.',
  schema: z.object({ projectId: z.string().describe('Project id') }),
  run: async ({ projectId }) => {
    const project = await GetProject(projectId);
    return withJSON(`Project ${projectId}:`, summarizeProject(project), { projectId, project });
  },
});

export const listSeriesTool = defineTool({
  name: 'list_series',
  label: 'List series',
  description:
    'List every series (a batch of episode projects) with its languages, episode project ids and batch-run state.',
  schema: z.object({}),
  run: async () => {
    const series = await ListSeries();
    const rows = (series ?? []).map((s) => ({
      id: s.id,
      name: s.name,
      status: s.status,
      projectIds: s.projectIds ?? [],
      srcLang: s.srcLang,
      tgtLang: s.tgtLang,
      autoModeStatus: s.autoModeStatus ?? '',
      autoModeStep: s.autoModeStep ?? '',
      completedCount: s.completedCount ?? 0,
      failedCount: s.failedCount ?? 0,
    }));
    return withJSON(`Found ${rows.length} series:`, rows);
  },
});

export const getSeriesProjectsTool = defineTool({
  name: 'get_series_projects',
  label: 'Get series projects',
  description: 'List the episode projects of one series, each as a project summary.',
  schema: z.object({ seriesId: z.string().describe('Series id') }),
  run: async ({ seriesId }) => {
    const projects = (await GetSeriesProjects(seriesId)) ?? [];
    return withJSON(`Series ${seriesId} has ${projects.length} project(s):`, projects.map(summarizeProject), {
      projects,
    });
  },
});

export const getConfigTool = defineTool({
  name: 'get_config',
  label: 'Get config',
  description:
    "Read the application's interface theme and language. Provider settings and keys are never available to the agent.",
  schema: z.object({}),
  run: async () => {
    const config = await GetConfig();
    // Only these two reach the model; nothing of the configuration goes into the details.
    return withJSON('Current app config (sensitive fields omitted):', {
      theme: config.theme,
      language: config.language,
    });
  },
});

export const getAIProgressTool = defineTool({
  name: 'get_ai_progress',
  label: 'Get AI progress',
  description: 'Ask the local AI server how far its current separation, transcription or cloning step is.',
  schema: z.object({
    type: z.enum(['separation', 'transcription', 'cloning']).describe('The step to ask about'),
  }),
  run: async ({ type }) => {
    const p = await GetAIProgress(type);
    return textResult(`AI progress (${type}): ${p.status} ${p.progress}%.`, {
      progress: p.progress,
      status: p.status,
      message: p.message,
    });
  },
});

export const getExportStatusTool = defineTool({
  name: 'get_export_status',
  label: 'Get export status',
  description: 'Read the state of a queued video export task by its task id.',
  schema: z.object({ taskId: z.string().describe('Export task id') }),
  run: async ({ taskId }) => {
    const task = await GetExportStatus(taskId);
    return textResult(`Export ${taskId}: ${task.status} ${task.progress}%.`, {
      progress: task.progress,
      status: task.status,
      message: task.error || '',
    });
  },
});
