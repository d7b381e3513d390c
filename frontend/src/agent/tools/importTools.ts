// Bringing videos in and grouping or removing projects: the file picker, a folder's first-level
// videos, a project made from a path (waiting for its media), a series over projects, deletion.
import { z } from 'zod';
import { CreateProjectFromPath, CreateSeries, DeleteProject, ScanVideoDirectory, SelectFile } from '../../bridge';
import { waitForProjectState } from '../workflows/wait';
import { defineTool, progressReporter, textResult, withJSON } from './common';
import { summarizeProject } from './projectSummary';

export const MEDIA_PREPARATION_STATUSES = ['uploaded', 'processing'];

export const selectVideoFileTool = defineTool({
  name: 'select_video_file',
  label: 'Select video file',
  description:
    'Open the file picker so the user can choose one video (mp4, mov or avi). Use it only when the user asks to pick a file and gave no path; never for a folder task.',
  schema: z.object({}),
  run: async () => {
    const path = await SelectFile('Select Video File', '*.mp4;*.mov;*.avi');
    if (!path) throw new Error('No file selected');
    return textResult(`Selected: ${path}`, { path });
  },
});

export const scanVideoDirectoryTool = defineTool({
  name: 'scan_video_directory',
  label: 'Scan video directory',
  description: 'List the video files directly inside a folder (sub-folders are not included), in episode order.',
  schema: z.object({ dir: z.string().describe('Absolute folder path') }),
  run: async ({ dir }) => {
    const files = (await ScanVideoDirectory(dir)) ?? [];
    return withJSON(`Found ${files.length} video file(s) in ${dir}:`, files, { total: files.length });
  },
});

export const createProjectFromPathTool = defineTool({
  name: 'create_project_from_path',
  label: 'Create project from path',
  description:
    'Create a video translation project from a video path and wait until its media is prepared. For a full translation request use process_video_project instead, which does this itself.',
  schema: z.object({
    videoPath: z.string().describe('Absolute path of the video'),
    name: z.string().optional().describe('Project name; the file name when empty'),
  }),
  run: async ({ videoPath, name }, { signal, onUpdate }) => {
    const created = await CreateProjectFromPath(name ?? '', videoPath);
    const project = await waitForProjectState(created.id, MEDIA_PREPARATION_STATUSES, {
      signal,
      onProgress: progressReporter(onUpdate),
    });
    return textResult(`Created project ${created.id} from ${videoPath}; media is ready.`, {
      progress: 100,
      projectId: created.id,
      summary: summarizeProject(project),
    });
  },
});

export const createSeriesTool = defineTool({
  name: 'create_series',
  label: 'Create series',
  description: 'Group existing projects into a new series, in the given order.',
  schema: z.object({
    name: z.string().describe('Series name'),
    projectIds: z.array(z.string()).describe('Episode project ids in episode order'),
  }),
  run: async ({ name, projectIds }) => {
    const series = await CreateSeries(name, projectIds);
    return textResult(`Created series ${series.id} with ${projectIds.length} project(s).`, { seriesId: series.id });
  },
});

export const deleteProjectTool = defineTool({
  name: 'delete_project',
  label: 'Delete project',
  description:
    'Delete a project with its files. Destructive and not undoable: use it only when the user explicitly asks to delete that project; the user is asked to confirm.',
  schema: z.object({ projectId: z.string().describe('Project id') }),
  run: async ({ projectId }) => {
    await DeleteProject(projectId);
    return textResult(`Deleted project ${projectId}.`, { projectId });
  },
});
