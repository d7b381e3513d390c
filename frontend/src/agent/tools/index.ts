// The tools the agent offers to the chat model, in the order it sees them, and the ones that write
// files or delete and so pass the user's confirmation first.
import type { AgentTool } from '../types';
import { getAIServerStatusTool, getCloneModelsByLangTool, getSupportedLanguagesTool } from './aiServerTools';
import { exportSRTTool, exportSeriesTool, exportToJianyingTool, exportVideoTool } from './exportTools';
import {
  createProjectFromPathTool,
  createSeriesTool,
  deleteProjectTool,
  scanVideoDirectoryTool,
  selectVideoFileTool,
} from './importTools';
import {
  analyzeVideoTool,
  cancelDubbingTool,
  cloneBySpeakerTool,
  generateDubbingTool,
  regenerateSegmentTool,
  startSeriesProcessTool,
  translateAllLanguagesTool,
  translateProjectTool,
  updateSubtitleTool,
} from './pipelineTools';
import {
  getAIProgressTool,
  getConfigTool,
  getExportStatusTool,
  getProjectTool,
  getSeriesProjectsTool,
  listProjectsTool,
  listSeriesTool,
} from './projectTools';
import {
  inspectGitHubRepositoryTool,
  installAgentSkillFromGitHubTool,
  listAgentSkillResourcesTool,
  listAgentSkillsTool,
  readAgentSkillResourceTool,
  readAgentSkillTool,
} from './skillTools';
import {
  generateAIVideoTool,
  generateLipSyncVideoTool,
  getAIVideoGenerationOptionsTool,
  processVideoDirectoryTool,
  processVideoProjectTool,
} from './workflowTools';

export { ensureLocalAIServer } from './aiServerTools';
export type { AIServerState } from './aiServerTools';
export { summarizeProject } from './projectSummary';
export type { ProjectSummary } from './projectSummary';

export const GATED_TOOL_NAMES: ReadonlySet<string> = new Set([
  'delete_project',
  'export_video',
  'export_series',
  'export_to_jianying',
  'process_video_directory',
  'process_video_project',
  'install_agent_skill_from_github',
  'generate_ai_video',
  'generate_lipsync_video',
]);

export function createAgentTools(): AgentTool[] {
  return [
    listProjectsTool,
    getProjectTool,
    listSeriesTool,
    getSeriesProjectsTool,
    getConfigTool,
    getAIProgressTool,
    getExportStatusTool,
    getSupportedLanguagesTool,
    getCloneModelsByLangTool,
    getAIServerStatusTool,
    selectVideoFileTool,
    scanVideoDirectoryTool,
    createProjectFromPathTool,
    processVideoDirectoryTool,
    processVideoProjectTool,
    createSeriesTool,
    deleteProjectTool,
    analyzeVideoTool,
    startSeriesProcessTool,
    translateProjectTool,
    translateAllLanguagesTool,
    updateSubtitleTool,
    generateDubbingTool,
    regenerateSegmentTool,
    cloneBySpeakerTool,
    cancelDubbingTool,
    exportVideoTool,
    exportSeriesTool,
    exportSRTTool,
    exportToJianyingTool,
    getAIVideoGenerationOptionsTool,
    generateAIVideoTool,
    generateLipSyncVideoTool,
    inspectGitHubRepositoryTool,
    installAgentSkillFromGitHubTool,
    listAgentSkillsTool,
    readAgentSkillTool,
    listAgentSkillResourcesTool,
    readAgentSkillResourceTool,
  ];
}
