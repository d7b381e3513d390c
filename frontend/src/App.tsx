// The application root: start-up requests, the sign-in gate, the layout of the signed-in frame,
// the main-area routing and the global layers.
import { useEffect, useState } from 'react';
import DebugConsole from './components/DebugConsole';
import GpuStatusBanner from './components/GpuStatusBanner';
import ProviderSetupBanner from './components/ProviderSetupBanner';
import RuntimeSetupDialog from './components/RuntimeSetupDialog';
import SharedDialog from './components/SharedDialog';
import Toasts from './components/Toasts';
import { useProcessWideEvents } from './events/useProcessWideEvents';
import SelfTestPanel, { selfTestRequested } from './selftest/SelfTestPanel';
import ProjectEditorShell from './screens/editor/ProjectEditorShell';
import HubScreen from './screens/hub/HubScreen';
import {
  AgentPage,
  LipSyncEditor,
  LipSyncProjectList,
  SeriesPage,
  SignInScreen,
  VideoGenerationPage,
} from './screens/placeholders/Placeholders';
import SettingsDialog from './screens/settings/SettingsDialog';
import TranslationHome from './screens/translation/TranslationHome';
import { useAccountStore } from './stores/accountStore';
import { useAIServiceStatusStore } from './stores/aiServiceStatusStore';
import { useConfigStore } from './stores/configStore';
import { useLipSyncStore } from './stores/lipSyncStore';
import { useProjectStore } from './stores/projectStore';
import { useProviderDialogStore } from './stores/providerDialogStore';
import { useResourceStore } from './stores/resourceStore';
import { useSeriesStore } from './stores/seriesStore';
import { useUpdateStore } from './stores/updateStore';
import { useViewStore } from './stores/viewStore';

// Start-up requests go out once per page, also under the development double mount.
let startupRequested = false;

function startOnce(): void {
  if (startupRequested) return;
  startupRequested = true;
  void useUpdateStore.getState().requestAutomaticUpdate();
  void useConfigStore.getState().loadConfig();
  void useUpdateStore.getState().refreshVersions();
  const account = useAccountStore.getState();
  // The cloud AI session is restored here once the account area binds its switch; the stand-in
  // account keeps no tokens.
  if (account.isLoggedIn) void account.refreshAccountData();
}

function MainArea({ onOpenSettings }: { onOpenSettings: () => void }) {
  const view = useViewStore((s) => s.currentView);
  const project = useProjectStore((s) => s.currentProject);
  const series = useSeriesStore((s) => s.currentSeries);
  const lipSyncProject = useLipSyncStore((s) => s.currentProject);

  if (view === 'agent') return <AgentPage />;
  if (view === 'video-generation') return <VideoGenerationPage />;
  if (project) return <ProjectEditorShell project={project} />;
  if (series) return <SeriesPage />;
  if (view === 'hub') return <HubScreen onOpenSettings={onOpenSettings} />;
  if (view === 'lipsync') return lipSyncProject ? <LipSyncEditor /> : <LipSyncProjectList />;
  return <TranslationHome onOpenSettings={onOpenSettings} />;
}

function SignedInFrame() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const providerOpen = useProviderDialogStore((s) => s.isOpen);
  const requestedProvider = useProviderDialogStore((s) => s.requestedProvider);
  const closeProviders = useProviderDialogStore((s) => s.close);
  const updateDialogOpen = useUpdateStore((s) => s.dialogOpen);
  const setupDialogOpen = useResourceStore((s) => s.setupDialogOpen);
  const selfTest = selfTestRequested(window.location);

  return (
    <>
      <div className="flex h-full flex-col bg-app text-ink">
        <div data-frame-banners className="shrink-0">
          <GpuStatusBanner />
          <ProviderSetupBanner suspended={updateDialogOpen || setupDialogOpen} />
        </div>
        <div className="min-h-0 flex-1">
          {selfTest ? (
            <div className="p-4">
              <SelfTestPanel />
            </div>
          ) : (
            <MainArea onOpenSettings={() => setSettingsOpen(true)} />
          )}
        </div>
      </div>
      <DebugConsole />
      <SharedDialog />
      <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
      <SettingsDialog open={providerOpen} onClose={closeProviders} providersOnly requestedProvider={requestedProvider} />
      <RuntimeSetupDialog />
      <Toasts />
    </>
  );
}

function SignedOutFrame() {
  const verdict = useResourceStore((s) => s.hardwareEligibility);
  return (
    <>
      <SignInScreen />
      {verdict && !verdict.capable && <RuntimeSetupDialog />}
      <SharedDialog />
      <Toasts />
    </>
  );
}

export default function App() {
  const signedIn = useAccountStore((s) => s.isLoggedIn);

  useProcessWideEvents();
  useEffect(() => {
    startOnce();
    const stopUpkeep = useAccountStore.getState().startSessionUpkeep();
    const stopChecks = useAIServiceStatusStore.getState().startChecks();
    return () => {
      stopUpkeep();
      stopChecks();
    };
  }, []);

  return signedIn ? <SignedInFrame /> : <SignedOutFrame />;
}
