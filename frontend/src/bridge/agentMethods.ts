// Wrappers of the agent bindings: the skill store, skill packages from public GitHub repositories,
// the resources of enabled skills, and the loopback LLM proxy's address and token. Failures reject
// with the error text.
import { call } from './runtime';

// One skill as the store keeps it; updatedAt is SKILL.md's modification time in milliseconds.
export interface AgentSkill {
  id: string;
  name: string;
  description: string;
  content: string;
  enabled: boolean;
  updatedAt: number;
}

export interface GitHubRepositoryEntry {
  name: string;
  path: string;
  type: string;
  size: number;
}

// A file's text or a directory's listing in a GitHub repository.
export interface GitHubRepositoryInspection {
  repository: string;
  ref: string;
  path: string;
  type: 'file' | 'directory';
  content?: string;
  entries?: GitHubRepositoryEntry[];
}

export const ListAgentSkills = () => call<AgentSkill[]>('ListAgentSkills');
export const ListEnabledAgentSkills = () => call<AgentSkill[]>('ListEnabledAgentSkills');
// Disabled skills are refused.
export const ReadEnabledAgentSkill = (id: string) => call<AgentSkill>('ReadEnabledAgentSkill', id);
// Creates the skill or replaces its SKILL.md (its resources stay); updatedAt is ignored.
export const SaveAgentSkill = (skill: AgentSkill) => call<AgentSkill>('SaveAgentSkill', skill);
// Imports a Markdown skill file as a new, disabled skill.
export const ImportAgentSkill = (path: string) => call<AgentSkill>('ImportAgentSkill', path);
export const SetAgentSkillEnabled = (id: string, enabled: boolean) =>
  call<AgentSkill>('SetAgentSkillEnabled', id, enabled);
export const DeleteAgentSkill = (id: string) => call<null>('DeleteAgentSkill', id);

// A blank path inspects the path the URL names (or the repository root).
export const InspectGitHubRepository = (repositoryURL: string, path: string) =>
  call<GitHubRepositoryInspection>('InspectGitHubRepository', repositoryURL, path);
// What installing the skill at skillPath would take: the commit the address's ref resolved to
// (empty when GitHub could not say), the skill file and the other files of its folder, relative to
// it. Listed at `commit` when given; the application lists each repository once per commit.
// `refusal`, when present, is why the installation would refuse the skill file (its header).
export interface GitHubSkillPackageListing {
  repository: string;
  ref: string;
  commit: string;
  skillPath: string;
  files: string[];
  complete: boolean;
  refusal?: string;
}

export const ListGitHubSkillPackage = (repositoryURL: string, skillPath: string, commit: string) =>
  call<GitHubSkillPackageListing>('ListGitHubSkillPackage', repositoryURL, skillPath, commit);
// Installs the skill file at skillPath with the other files of its folder, enabled: from `commit`
// when given (the one the confirmation showed), else from the address's ref as it is now.
export const InstallAgentSkillPackage = (repositoryURL: string, skillPath: string, commit: string) =>
  call<AgentSkill>('InstallAgentSkillPackage', repositoryURL, skillPath, commit);
export const InstallAgentSkillFromGitHub = (repositoryURL: string) =>
  call<AgentSkill>('InstallAgentSkillFromGitHub', repositoryURL);
export const ListEnabledAgentSkillResources = (id: string) => call<string[]>('ListEnabledAgentSkillResources', id);
export const ReadEnabledAgentSkillResource = (id: string, path: string) =>
  call<string>('ReadEnabledAgentSkillResource', id, path);

// The proxy's port (0 while it is not running) and this run's token. The page calls
// http://localhost:<port>/agent/llm/... with "Authorization: Bearer <token>"; the proxy refuses
// every call without it and adds the provider's key itself.
export const GetAgentProxyPort = () => call<number>('GetAgentProxyPort');
export const GetAgentProxyToken = () => call<string>('GetAgentProxyToken');
