// Wrappers of the cloud-task queries. While the build's cloud feature is off they answer an empty
// list or false without reading anything; with it on and nothing active, the two list methods
// answer null.
import { call } from './runtime';

export interface CloudTaskEntry {
  localTaskId: string;
  remoteTaskId: string;
  projectId: string;
  projectPath: string;
  taskType: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  context?: Record<string, unknown>;
}

export const GetActiveCloudTasks = () => call<CloudTaskEntry[] | null>('GetActiveCloudTasks');
export const GetActiveCloudTasksForProject = (projectId: string) =>
  call<CloudTaskEntry[] | null>('GetActiveCloudTasksForProject', projectId);
export const HasActiveCloudTask = (projectId: string, taskType: string) =>
  call<boolean>('HasActiveCloudTask', projectId, taskType);
export const IsCloudTaskActive = (projectId: string) => call<boolean>('IsCloudTaskActive', projectId);
