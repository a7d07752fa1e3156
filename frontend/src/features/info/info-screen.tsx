import { ChevronRight, Share2 } from "lucide-react";
import { errorText } from "@/bridge";
import { useBridge } from "@/bridge/context";
import { Button } from "@/components/ui/button";
import { showToast } from "@/components/ui/toaster";
import { useGo } from "@/lib/use-go";

export const kShareText = `Quillnet\n${__QN_SHARE_LINK__}`;
export const kCopyFailedText = "Could not copy the link to the clipboard";

export function InfoScreen() {
  const go = useGo();
  const bridge = useBridge();

  // The toast tells what the clipboard did: a failure must not read as a copied link.
  const share = async () => {
    try {
      await bridge.clipboardSetText(kShareText);
      showToast("Link copied to clipboard!");
    } catch (e) {
      console.log(`info: copying the share text failed: ${errorText(e)}`);
      showToast(kCopyFailedText);
    }
  };

  return (
    <div className="flex flex-1 flex-col gap-2 p-5">
      <Button variant="secondary" className="w-full justify-start" onClick={() => go("/privacy")}>
        Privacy Policy
        <ChevronRight className="ml-auto size-5" aria-hidden />
      </Button>
      <Button variant="secondary" className="w-full justify-start" onClick={() => go("/license")}>
        License &amp; Agreements
        <ChevronRight className="ml-auto size-5" aria-hidden />
      </Button>
      <div className="flex-1" />
      <Button variant="secondary" className="w-full justify-start" onClick={() => void share()}>
        Share Quillnet
        <Share2 className="ml-auto size-5" aria-hidden />
      </Button>
    </div>
  );
}
